// `status` and `hub status`, and the status as JSON and as Prometheus metrics. The per-peer
// metric names and their labels interface, public_key and allowed_ips are those of the common
// WireGuard exporter, so that dashboards made for it work; name and type say which member a peer
// is.
#include "cli/status.h"

#include <fmt/format.h>

#include "base/exposition.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/standby.h"
#include "requests/store.h"
#include "wireguard/apply.h"
#include "wireguard/status.h"
#include "wireguard/tool.h"

namespace corvane::cli {

using wireguard::PeerReport;

namespace {

// `text` followed by spaces up to `width` code points; longer text is left whole.
void appendPadded(std::string& out, std::string_view text, size_t width) {
  size_t points = 0;
  for (unsigned char c : text) points += (c & 0xC0) != 0x80;
  out += text;
  if (points < width) out.append(width - points, ' ');
}

void appendRow(std::string& out, std::string_view name, std::string_view type,
               std::string_view address, std::string_view handshake, std::string_view transfer) {
  appendPadded(out, name, 18);
  out += ' ';
  appendPadded(out, type, 10);
  out += ' ';
  appendPadded(out, address, 15);
  out += ' ';
  appendPadded(out, handshake, 15);
  out += ' ';
  out += transfer;
  out += '\n';
}

}  // namespace

std::string FormatStatus(const std::vector<wireguard::PeerStatus>& peers) {
  std::string out;
  out.reserve((peers.size() + 1) * 96);
  appendRow(out, "PEER", "TYPE", "ADDRESS", "HANDSHAKE", "TRANSFER");
  // The names and addresses come from the inventory, edited by hand too: shown so that none
  // steers the terminal.
  for (const wireguard::PeerStatus& p : peers) {
    appendRow(out, base::Printable(p.name), p.type, base::Printable(p.address), p.handshake,
              p.transfer);
  }
  return out;
}

std::string StatusJSON(const std::vector<PeerReport>& peers, int64_t now) {
  base::JsonWriter w(peers.size() * 512);
  w.BeginArray();
  for (const PeerReport& p : peers) {
    w.BeginObject();
    w.Key("name").StringOrNull(p.name);
    w.Key("type").String(p.type);
    w.Key("address").StringOrNull(p.address);
    w.Key("public_key").String(p.public_key);
    w.Key("endpoint").StringOrNull(p.endpoint);
    w.Key("allowed_ips").Strings(p.allowed_ips);
    const auto since = p.SecondsSinceHandshake(now);
    if (since) {
      const auto at = static_cast<int64_t>(p.latest_handshake);
      w.Key("latest_handshake").String(base::FormatRFC3339(base::InLocalZone(at, 0)));
      w.Key("seconds_since_handshake").Uint(*since);
    } else {
      w.Key("latest_handshake").Null();
      w.Key("seconds_since_handshake").Null();
    }
    w.Key("received_bytes").Uint(p.received_bytes);
    w.Key("sent_bytes").Uint(p.sent_bytes);
    w.Key("online").Bool(p.Online(now));
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

namespace {

// The ranges as the common exporter labels them: joined by commas.
std::string joinRanges(const std::vector<std::string>& ranges) {
  std::string out;
  for (const std::string& r : ranges) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

}  // namespace

std::string StatusMetrics(const std::vector<PeerReport>& peers, const mesh::Mesh& m,
                          size_t pending_requests, int64_t now) {
  // Each peer's label set, rendered once for the four families.
  std::vector<std::string> labels;
  labels.reserve(peers.size());
  for (const PeerReport& p : peers) {
    labels.push_back(base::Labels({{"interface", wireguard::kInterface},
                                   {"public_key", p.public_key},
                                   {"allowed_ips", joinRanges(p.allowed_ips)},
                                   {"name", p.name},
                                   {"type", p.type}}));
  }

  base::Exposition out(peers.size() * 4 * 200 + 1024);
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*value)(const PeerReport&, int64_t now);
  };
  static_assert(wireguard::kOnlineSeconds == 180, "the help of corvane_peer_online names it");
  static constexpr Family kFamilies[] = {
      {"wireguard_sent_bytes_total", "counter", "Bytes sent to the peer",
       [](const PeerReport& p, int64_t) { return p.sent_bytes; }},
      {"wireguard_received_bytes_total", "counter", "Bytes received from the peer",
       [](const PeerReport& p, int64_t) { return p.received_bytes; }},
      {"wireguard_latest_handshake_seconds", "gauge",
       "Unix time of the latest handshake with the peer, 0 when there was none",
       [](const PeerReport& p, int64_t) { return p.latest_handshake; }},
      {"corvane_peer_online", "gauge",
       "1 when the peer's latest handshake is at most 180 seconds old, else 0",
       [](const PeerReport& p, int64_t now) { return uint64_t{p.Online(now)}; }},
  };
  for (const Family& f : kFamilies) {
    out.Family(f.name, f.type, f.help);
    for (size_t i = 0; i < peers.size(); ++i) out.Sample(f.name, labels[i], f.value(peers[i], now));
  }
  out.Family("corvane_members", "gauge", "Members in the inventory, by kind");
  out.Sample("corvane_members", {{"type", "venue"}}, m.venues.size());
  out.Sample("corvane_members", {{"type", "quennet"}}, m.quennet.size());
  out.Sample("corvane_members", {{"type", "brimlet"}}, m.brimlet.size());
  out.Family("corvane_requests_pending", "gauge", "Registration requests waiting for a decision");
  out.Sample("corvane_requests_pending", {}, pending_requests);
  return out.Finish();
}

namespace {

// The pending requests beside the inventory, for the metrics.
base::Result<size_t> pendingRequests() {
  auto store = requests::Load(getRequestsPath());
  if (!store) return base::Fail(store.error());
  size_t n = 0;
  for (const requests::Request& r : store->requests) n += r.status == requests::kPending;
  return n;
}

// Prints the live peers of wg0, matched against the inventory: the table from `wg show wg0`,
// JSON and metrics from its exact dump. On a host of a standby pair the table follows a line
// with the host's role, and a backup without wg0 shows that line alone.
base::Status runStatus(Command&, const std::vector<std::string>&) {
  auto m = LoadMesh(getMeshPath());
  if (!m) return base::Fail(m.error());
  const Format format = ChosenFormat();
  if (format == Format::kTable) {
    auto pair = wireguard::LoadStandby(getMeshPath());
    if (!pair) return base::Fail(pair.error());
    if (*pair) {
      fmt::print("{}", StandbyLine(**pair));
      if ((*pair)->role != wireguard::kPrimary &&
          !wireguard::interfaceExists(wireguard::kInterface))
        return {};
    }
    auto peers = wireguard::Status(*m);
    if (!peers) return base::Fail(peers.error());
    fmt::print("{}", FormatStatus(*peers));
    return {};
  }
  auto peers = wireguard::Report(*m);
  if (!peers) return base::Fail(peers.error());
  const int64_t now = base::Now().unix;
  if (format == Format::kJson) {
    fmt::print("{}", StatusJSON(*peers, now));
    return {};
  }
  auto pending = pendingRequests();
  if (!pending) return base::Fail(pending.error());
  fmt::print("{}", StatusMetrics(*peers, *m, *pending, now));
  return {};
}

Command statusCommand(std::string short_desc) {
  return {.use = "status",
          .short_desc = std::move(short_desc),
          .run = runStatus,
          .flags = {OutputFlag({Format::kTable, Format::kJson, Format::kPrometheus})}};
}

}  // namespace

Command statusCmd = statusCommand("Show all peers (alias for hub status)");
Command hubStatusCmd = statusCommand("Show all peers with handshake and transfer info");

}  // namespace corvane::cli
