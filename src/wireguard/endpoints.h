// The members' last endpoints: read from wg0 on a hub, kept in a file beside the inventory that
// travels to the standby hub with the other files, and handed to wg0 again when the standby takes
// over, with a handshake started to each member at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::wireguard {

// The file's name beside the inventory.
inline constexpr const char* kEndpointsFile = "endpoints";

// One peer's endpoint: its public key and "host:port" ("[host]:port" for IPv6).
struct Endpoint {
  std::string public_key{};
  std::string endpoint{};

  bool operator==(const Endpoint&) const = default;
};

// The endpoints file beside the inventory at `mesh_path`.
std::string EndpointsPath(const std::string& mesh_path);

// Reads the layout of `wg show IFACE endpoints`, which the file keeps too: on each line a public
// key, a tab, and the endpoint or "(none)". Peers without an endpoint are left out. Fails with
// "line %d: %s" for a line that is not a WireGuard key and an address with a port.
base::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text);

// The file's text: one line per endpoint, in the order given.
std::string FormatEndpoints(const std::vector<Endpoint>& endpoints);

struct SavedEndpoints {
  size_t count = 0;      // endpoints the file holds
  bool changed = false;  // whether the file was written
};

// Stores wg0's endpoints in the file at `path` (atomically, mode 0600 when new). A peer of wg0
// that shows no endpoint at the moment keeps the one the file had for it; peers that left wg0
// leave the file. The file is written only when its text changes, so that a copy of it is sent on
// only then. Fails with "wg show: %w" or "reading endpoints file: %w" / "writing endpoints file:
// %w".
base::Result<SavedEndpoints> SaveEndpoints(const std::string& path);

// What a hand-over did.
struct HandOver {
  size_t endpoints = 0;   // peers of wg0 given an endpoint from the file
  size_t handshakes = 0;  // peers a handshake was started with
  std::string warning{};  // why the handshakes may not leave from `source`; empty when they do
};

// Gives each peer of the running wg0 its endpoint from the file at `path` (a missing file holds
// none; keys that wg0 does not hold are skipped, never added), then starts a handshake with every
// peer that has an endpoint by sending one datagram into the tunnel to its own address. When
// `source` is an address of this host, the handshakes leave from it: a route to each endpoint's
// host names it as the source, so that members behind NAT, which expect their hub at the floating
// address, take them. The routes go when the address does.
base::Result<HandOver> HandOverEndpoints(const std::string& path, std::string_view source);

}  // namespace corvane::wireguard
