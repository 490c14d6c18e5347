// The `wg show` report as read by StatusFromOutput: any report gives one row per "peer:" line,
// each row a member of the inventory or "unknown", and no field of a row holds a line break, so
// that the status table (made in the command layer) has one line per row under its header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "wireguard/status.h"

namespace {

using namespace corvane;

// A small inventory whose keys the seed reports use, so that rows are matched as well as not.
mesh::Mesh inventory() {
  mesh::Mesh m;
  m.venues.push_back({.name = "harbour",
                      .address = "10.10.1.1/32",
                      .public_key = "dmVudWVoYXJib3VyMDAwMDAwMDAwMDAwMDAwMDAwMDA=",
                      .guard_type = "omada"});
  m.quennet.push_back({.id = "7",
                       .address = "10.10.7.1/32",
                       .public_key = "cXVlbm5ldDcwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDA="});
  m.brimlet.push_back({.id = "3",
                       .address = "10.10.100.3/32",
                       .public_key = "YnJpbWxldDMwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDA="});
  return m;
}

size_t peerLines(std::string_view text) {
  size_t n = 0;
  while (true) {
    const size_t nl = text.find('\n');
    n += base::TrimSpace(text.substr(0, nl)).starts_with("peer:");
    if (nl == std::string_view::npos) return n;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty report would make StatusFromOutput run `wg show` itself.
  if (size == 0) return 0;
  static const mesh::Mesh m = inventory();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = wireguard::StatusFromOutput(m, text);
  FUZZ_CHECK(rows.has_value());
  FUZZ_CHECK(rows->size() == peerLines(text));
  const auto names = {"unknown", "harbour", "quennet-7", "brimlet-3"};
  for (const wireguard::PeerStatus& row : *rows) {
    FUZZ_CHECK(std::ranges::find(names, row.name) != names.end());
    FUZZ_CHECK(row.name != "unknown" || row.type == "unknown");
    FUZZ_CHECK(!row.handshake.empty() && !row.transfer.empty());
    for (const std::string* field : {&row.name, &row.type, &row.address, &row.public_key,
                                     &row.endpoint, &row.handshake, &row.transfer}) {
      FUZZ_CHECK(field->find('\n') == std::string::npos);
    }
  }
  return 0;
}
