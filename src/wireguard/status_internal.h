// The steps of the status report that its tests reach: reading the report's peer blocks and
// matching them against the inventory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mesh/mesh.h"
#include "wireguard/status.h"

namespace corvane::wireguard {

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
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using KeyMap = std::unordered_map<std::string, peerInfo, KeyHash, std::equal_to<>>;

std::vector<rawPeer> parseWgShow(std::string_view text);
// A later record with the same key wins.
KeyMap buildKeyMap(const mesh::Mesh& m);
std::vector<PeerStatus> resolvePeers(const mesh::Mesh& m, const std::vector<rawPeer>& raw);

}  // namespace corvane::wireguard
