// The parts of the endpoint hand-over that tests reach: the datagram that starts a handshake, and
// the readers of the tools' listings it relies on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"

namespace corvane::wireguard::detail {

// Sends one empty datagram to `address` (a single address, /32 or /128) through the routing
// table; the tests put a recorder in its place.
using ProbeSender = std::function<base::Status(const base::Prefix& address)>;
extern ProbeSender sendProbe;

// The host of "host:port" or "[host]:port", when it is an IP address and the port is 1 to 65535.
std::optional<base::Prefix> endpointHost(std::string_view endpoint);

// Per peer of `wg show IFACE allowed-ips`, its first single-address range: the member's own
// tunnel address.
struct PeerAddress {
  std::string public_key;
  base::Prefix address;
};
std::vector<PeerAddress> peerAddresses(std::string_view listing);

// The routes `ip route get` printed for a batch of lookups: each destination with the words to
// put after "route replace HOST" with the source added ("via GW dev DEV" or "dev DEV").
// Indented lines ("cache") are skipped, and so are lookups that found no device.
struct RoutePath {
  base::Prefix host;
  std::string path;
};
std::vector<RoutePath> routePaths(std::string_view listing);

}  // namespace corvane::wireguard::detail
