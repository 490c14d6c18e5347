// The routes through a WireGuard interface as `wg-quick up` makes them and `Apply` keeps them in
// line with the peers' allowed ranges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"

namespace corvane::wireguard {

// The main-table routes through an interface: those the kernel made for its own addresses, and
// all others that name a range (default and typed routes are not wg-quick's and are left out).
struct Routes {
  std::vector<base::Prefix> kernel;
  std::vector<base::Prefix> other;
};

// Adds the routes of one `ip route show` listing.
void readRoutes(std::string_view listing, Routes& routes);
// The live IPv4 and IPv6 routes of the main table through `iface` ("ip route show: %w").
base::Result<Routes> liveRoutes(const std::string& iface);

// The routes `wg-quick up` makes for these allowed ranges: one per range, except /0 ranges (a
// table of their own there) and ranges inside a kernel route of the interface's own addresses.
std::vector<base::Prefix> wantedRoutes(const std::vector<base::Prefix>& allowed,
                                       const Routes& routes);

// The routes through the interface to remove (present but not wanted) and to add (wanted but
// missing), each in the order of its list.
struct RouteChanges {
  std::vector<base::Prefix> remove;
  std::vector<base::Prefix> add;
};
RouteChanges routeChanges(const Routes& routes, const std::vector<base::Prefix>& wanted);

}  // namespace corvane::wireguard
