// The peer status report: reading `wg show wg0` and matching keys to inventory members.
#include "wireguard/status.h"

#include "base/strings.h"
#include "wireguard/status_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;
using base::TrimSpace;

namespace {

// Turns the text of `wg show` into report rows in three steps: split the text into peer blocks,
// index the inventory by public key, and join the two. Parsed peers only hold views into the text,
// so it must stay alive until the rows, which own their strings, are built.
constexpr std::string_view kOffline = "— (offline)";

// The trimmed rest of `line` after `label` when the line starts with it.
bool labelled(std::string_view line, std::string_view label, std::string_view& value) {
  // On a mismatch `value` stays untouched, which lets callers try one label after another with the
  // same variable.
  if (!line.starts_with(label)) return false;
  value = TrimSpace(line.substr(label.size()));
  return true;
}

// The text before the first "/", or all of it.
std::string hostPart(std::string_view address) {
  return std::string(address.substr(0, address.find('/')));
}

// Sets the field of `peer` that the labelled line names; other lines change nothing.
void readPeerLine(std::string_view line, rawPeer& peer) {
  std::string_view value;
  if (labelled(line, "endpoint:", value)) {
    peer.endpoint = value;
  } else if (labelled(line, "latest handshake:", value)) {
    peer.latest_handshake = value;
  } else if (labelled(line, "transfer:", value)) {
    // "<rx> received, <tx> sent": usable only with exactly one comma.
    const size_t comma = value.find(',');
    // "1.20 MiB received, 3.40 MiB sent" is split into "1.20 MiB received" and "3.40 MiB sent";
    // the words stay in the fields. With no comma or two, both fields stay empty and the row later
    // shows "0 / 0".
    if (comma != std::string_view::npos && value.find(',', comma + 1) == std::string_view::npos) {
      peer.transfer_rx = TrimSpace(value.substr(0, comma));
      peer.transfer_tx = TrimSpace(value.substr(comma + 1));
    }
  } else if (labelled(line, "allowed ips:", value)) {
    peer.allowed_ips = value;
  }
}

}  // namespace

std::vector<rawPeer> parseWgShow(std::string_view text) {
  std::vector<rawPeer> peers;
  // Lines before the first "peer:" belong to the interface section and are skipped.
  bool in_peer = false;
  rawPeer current;
  for (std::string_view line : base::Lines(text)) {
    line = TrimSpace(line);
    std::string_view key;
    if (labelled(line, "peer:", key)) {
      // A block has no end marker: the next "peer:" line closes it, and the push after the loop
      // closes the last one.
      if (in_peer) peers.push_back(std::move(current));
      // Moving a view only copies it, so without this fresh value a peer lacking an endpoint line
      // would inherit the previous peer's endpoint.
      current = rawPeer{.public_key = key};
      in_peer = true;
    } else if (in_peer) {
      readPeerLine(line, current);
    }
  }
  if (in_peer) peers.push_back(std::move(current));
  return peers;
}

KeyMap buildKeyMap(const mesh::Mesh& m) {
  KeyMap keys;
  keys.reserve(m.venues.size() + m.quennet.size() + m.brimlet.size());
  for (const mesh::Venue& v : m.venues) {
    if (!v.public_key.empty()) keys[v.public_key] = {v.name, "venue", hostPart(v.address)};
  }
  for (const mesh::Quennet& q : m.quennet) {
    if (!q.public_key.empty()) {
      keys[q.public_key] = {"quennet-" + q.id, "quennet", hostPart(q.address)};
    }
  }
  for (const mesh::Brimlet& b : m.brimlet) {
    if (!b.public_key.empty()) {
      keys[b.public_key] = {"brimlet-" + b.id, "brimlet", hostPart(b.address)};
    }
  }
  return keys;
}

std::vector<PeerStatus> resolvePeers(const mesh::Mesh& m, const std::vector<rawPeer>& raw) {
  const auto keys = buildKeyMap(m);
  std::vector<PeerStatus> rows;
  rows.reserve(raw.size());
  for (const rawPeer& p : raw) {
    PeerStatus row;
    row.public_key = p.public_key;
    row.endpoint = p.endpoint;
    if (auto it = keys.find(p.public_key); it != keys.end()) {
      row.name = it->second.name;
      row.type = it->second.peer_type;
      row.address = it->second.address;
    } else {
      row.name = row.type = "unknown";
      // With no inventory address to show, the peer's allowed ranges stand in, masks included.
      row.address = p.allowed_ips;
    }
    row.handshake = p.latest_handshake.empty() ? kOffline : p.latest_handshake;
    if (p.transfer_rx.empty()) {
      row.transfer = "0 / 0";
    } else {
      // The 3 is the length of " / ".
      row.transfer.reserve(p.transfer_rx.size() + 3 + p.transfer_tx.size());
      row.transfer.append(p.transfer_rx).append(" / ").append(p.transfer_tx);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<PeerStatus>> StatusFromOutput(const mesh::Mesh& m,
                                                       std::string_view output) {
  std::string report;
  if (output.empty()) {
    auto run = runTool(
        base::ProcessRequest{"wg", {"show", kInterface}, std::nullopt, base::Output::kCapture});
    if (!run) return Fail(base::Wrap("wg show", run.error()));
    report = std::move(run->out);
    // `report` is declared outside this block because `output` and the parsed peers point into it
    // until resolvePeers returns.
    output = report;
  }
  return resolvePeers(m, parseWgShow(output));
}

base::Result<std::vector<PeerStatus>> Status(const mesh::Mesh& m) {
  return StatusFromOutput(m, "");
}

}  // namespace corvane::wireguard
