// The peer status report: the `wg show wg0` report read peer by peer, matched against the
// inventory and rendered as a fixed-width table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::wireguard {

// One row of the report. PublicKey and Endpoint are carried for callers, not printed.
struct PeerStatus {
  std::string name{};
  std::string type{};
  std::string address{};
  std::string public_key{};
  std::string endpoint{};
  std::string handshake{};
  std::string transfer{};

  bool operator==(const PeerStatus&) const = default;
};

// StatusFromOutput with an empty report: runs `wg show wg0` itself.
base::Result<std::vector<PeerStatus>> Status(const mesh::Mesh& m);

// One row per peer block of `output`, in report order. An empty `output` is replaced by what
// `wg show wg0` prints ("wg show: %w" when that fails); a given report never fails.
base::Result<std::vector<PeerStatus>> StatusFromOutput(const mesh::Mesh& m,
                                                       std::string_view output);

// The table: a header line, then one line per row, each ending in a newline.
std::string FormatStatus(const std::vector<PeerStatus>& peers);

// One peer block of the report, each field the trimmed text after its label; the fields point
// into the report text, which must outlive them.
struct rawPeer {
  std::string_view public_key{};
  std::string_view endpoint{};
  std::string_view latest_handshake{};
  std::string_view transfer_rx{};
  std::string_view transfer_tx{};
  std::string_view allowed_ips{};

  bool operator==(const rawPeer&) const = default;
};

// What the inventory says about one public key.
struct peerInfo {
  std::string name{};
  std::string peer_type{};
  std::string address{};
};

// Public key to inventory entry, looked up by string_view without a copy.
struct keyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using KeyMap = std::unordered_map<std::string, peerInfo, keyHash, std::equal_to<>>;

std::vector<rawPeer> parseWgShow(std::string_view text);
// A later record with the same key wins.
KeyMap buildKeyMap(const mesh::Mesh& m);
std::vector<PeerStatus> resolvePeers(const mesh::Mesh& m, const std::vector<rawPeer>& raw);

}  // namespace corvane::wireguard
