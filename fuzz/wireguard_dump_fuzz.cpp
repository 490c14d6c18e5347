// The `wg show wg0 dump` text as ReportFromDump reads it: any text either fails with a message
// naming a line, or gives one record per peer line, each a member of the inventory or unknown;
// every record's texts come out of the JSON writer as valid JSON and out of the exposition
// writer as one sample line each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/exposition.h"
#include "base/json_writer.h"
#include "check.h"
#include "wireguard/report.h"

namespace {

using namespace corvane;

// Keys the seed dumps use, so that peers are matched as well as not.
mesh::Mesh inventory() {
  mesh::Mesh m;
  mesh::Venue& v = m.venues.emplace_back();
  v.name = "harbour", v.address = "10.10.1.1/32";
  v.public_key = "dmVudWVoYXJib3VyMDAwMDAwMDAwMDAwMDAwMDAwMDA=";
  mesh::Brimlet& b = m.brimlet.emplace_back();
  b.id = "3", b.address = "10.10.100.3/32";
  b.public_key = "YnJpbWxldDMwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDA=";
  return m;
}

// Lines that are not empty, after the first: the peer lines of a dump that reads.
size_t peerLines(std::string_view text) {
  size_t lines = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines += nl != 0;
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines == 0 ? 0 : lines - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mesh::Mesh m = inventory();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto peers = wireguard::ReportFromDump(m, text);
  if (!peers) {
    FUZZ_CHECK(peers.error().Message().starts_with("reading wg show dump: "));
    return 0;
  }
  FUZZ_CHECK(peers->size() == peerLines(text));
  base::JsonWriter w;
  base::Exposition e;
  w.BeginArray();
  for (const wireguard::PeerReport& p : *peers) {
    FUZZ_CHECK(p.type == "unknown" ? p.name.empty()
                                   : (p.name == "harbour" || p.name == "brimlet-3"));
    FUZZ_CHECK(p.Online(0) == (p.latest_handshake != 0));
    w.BeginObject();
    w.Key("public_key").String(p.public_key);
    w.Key("endpoint").StringOrNull(p.endpoint);
    w.Key("allowed_ips").Strings(p.allowed_ips);
    w.Key("received_bytes").Uint(p.received_bytes);
    w.EndObject();
    std::string ranges;
    for (const std::string& r : p.allowed_ips) ranges += r + ",";
    e.Sample("m", {{"public_key", p.public_key}, {"allowed_ips", ranges}}, p.sent_bytes);
  }
  w.EndArray();
  const std::string json = w.Finish();
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed.size() == peers->size());
  const std::string metrics = e.Finish();
  FUZZ_CHECK(static_cast<size_t>(std::count(metrics.begin(), metrics.end(), '\n')) ==
             peers->size());
  return 0;
}
