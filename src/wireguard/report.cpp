// Reading `wg show wg0 dump` and matching its peers against the inventory.
#include "wireguard/report.h"

#include <fmt/format.h>

#include <charconv>
#include <tuple>

#include "base/strings.h"
#include "wireguard/report_internal.h"
#include "wireguard/status.h"
#include "wireguard/status_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;

namespace {

constexpr size_t kInterfaceFields = 4;  // private key, public key, listen port, fwmark
constexpr size_t kPeerFields = 8;  // key, preshared key, endpoint, allowed ips, handshake, rx, tx,
                                   // keepalive

// Splits one line at tabs into at most `max` + 1 fields; returns how many it found.
size_t splitTabs(std::string_view line, std::string_view* out, size_t max) {
  // `out` needs room for `max` + 1 views. The extra one reveals a line that is too long without
  // splitting all of it: with `max` 8, a line of 12 fields returns 9. An empty field still counts,
  // so positions stay fixed.
  size_t n = 0;
  while (n <= max) {
    const size_t tab = line.find('\t');
    out[n++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return n;
}

// Accepts only a text that is a decimal number from end to end: "", "-1", "12a" and a value beyond
// 64 bits all fail.
bool readNumber(std::string_view text, uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// The tool writes "(none)" for an absent endpoint or range list, "off" for no keepalive.
std::string_view orEmpty(std::string_view field) { return field == "(none)" ? "" : field; }

}  // namespace

std::optional<uint64_t> PeerReport::SecondsSinceHandshake(int64_t now) const {
  if (latest_handshake == 0) return std::nullopt;
  // The sign is checked before the cast, since a negative `now` would turn into a huge unsigned
  // number. A handshake stamped later than `now` gives 0, where the subtraction below would wrap
  // around.
  if (now < 0 || latest_handshake >= static_cast<uint64_t>(now)) return 0;
  return static_cast<uint64_t>(now) - latest_handshake;
}

bool PeerReport::Online(int64_t now) const {
  auto since = SecondsSinceHandshake(now);
  // The limit is inclusive: with a handshake at 1000, the peer is online at 1180 and no longer at
  // 1181. One that never had a handshake is offline.
  return since && *since <= static_cast<uint64_t>(kOnlineSeconds);
}

std::vector<std::string> splitAllowedIPs(std::string_view text) {
  std::vector<std::string> out;
  // Takes the raw field as well as one already read by parseWgDump; "(none)" gives an empty list
  // either way.
  text = orEmpty(text);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    if (std::string_view range = text.substr(0, comma); !range.empty()) out.emplace_back(range);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<WgDump> parseWgDump(std::string_view text) {
  WgDump dump;
  bool have_interface = false;
  // One slot more than a peer line has, as splitTabs may write that many. The array is reused for
  // each line, but the views in it point into `text`, so those stored in the dump stay valid as
  // long as that text does.
  std::string_view f[kPeerFields + 1];
  size_t number = 0;
  for (const std::string_view line : base::Lines(text)) {
    // Blank lines are counted before they are skipped, so an error names the line's true position.
    ++number;
    if (line.empty()) continue;
    // The first line that is not blank is taken as the interface, all later ones as peers.
    const size_t want = have_interface ? kPeerFields : kInterfaceFields;
    // Split with the peer limit for the interface line too, so that the error can give an exact
    // count up to 8.
    const size_t n = splitTabs(line, f, kPeerFields);
    if (n != want) {
      const std::string count =
          n > kPeerFields ? fmt::format("more than {}", kPeerFields) : std::to_string(n);
      return Fail(fmt::format("line {}: {} tab-separated fields instead of the {} of {} line",
                              number, count, want, have_interface ? "a peer" : "the interface"));
    }
    // Names the field but leaves out its text, so nothing from the dump gets into an error
    // message.
    auto number_at = [&](size_t i, const char* what, uint64_t& value) -> base::Status {
      if (readNumber(f[i], value)) return {};
      return Fail(fmt::format("line {}: the {} is not a number", number, what));
    };
    if (!have_interface) {
      dump.iface.private_key = f[0];
      dump.iface.public_key = f[1];
      if (auto s = number_at(2, "listen port", dump.iface.listen_port); !s) return Fail(s.error());
      have_interface = true;
      continue;
    }
    DumpPeer& p = dump.peers.emplace_back();
    // The preshared key (f[1]) and the keepalive (f[7]) are passed over; a line must still have
    // them to reach the count of 8.
    p.public_key = f[0];
    p.endpoint = orEmpty(f[2]);
    p.allowed_ips = orEmpty(f[3]);
    for (auto [i, what, target] : {std::tuple{4, "latest handshake", &p.latest_handshake},
                                   {5, "received byte count", &p.received_bytes},
                                   {6, "sent byte count", &p.sent_bytes}}) {
      if (auto s = number_at(i, what, *target); !s) return Fail(s.error());
    }
  }
  // Reached with empty or all-blank text. An interface line without peers is valid and gives an
  // empty list.
  if (!have_interface) return Fail("no interface line");
  return dump;
}

base::Result<std::vector<PeerReport>> ReportFromDump(const mesh::Mesh& m, std::string_view dump) {
  auto parsed = parseWgDump(dump);
  if (!parsed) return Fail(base::Wrap("reading wg show dump", parsed.error()));
  const KeyMap keys = buildKeyMap(m);
  std::vector<PeerReport> out;
  out.reserve(parsed->peers.size());
  for (const DumpPeer& p : parsed->peers) {
    PeerReport& r = out.emplace_back();
    // The name, type and address come from the inventory; for an unknown key the name and address
    // stay empty.
    if (auto it = keys.find(p.public_key); it != keys.end()) {
      r.name = it->second.name;
      r.type = it->second.peer_type;
      r.address = it->second.address;
    } else {
      r.type = "unknown";
    }
    // Copied from views into owned strings, so the records outlast the dump text, which Report
    // drops on return.
    r.public_key = p.public_key;
    r.endpoint = p.endpoint;
    r.allowed_ips = splitAllowedIPs(p.allowed_ips);
    r.latest_handshake = p.latest_handshake;
    r.received_bytes = p.received_bytes;
    r.sent_bytes = p.sent_bytes;
  }
  return out;
}

base::Result<std::vector<PeerReport>> Report(const mesh::Mesh& m) {
  auto run = runTool(base::ProcessRequest{
      "wg", {"show", kInterface, "dump"}, std::nullopt, base::Output::kCapture});
  if (!run) return Fail(base::Wrap("wg show", run.error()));
  return ReportFromDump(m, run->out);
}

}  // namespace corvane::wireguard
