// The host's ground as the apply check reads it (its addresses and main-table routes from ip's
// JSON), the members' ranges that would take it over, and the endpoint's resolver, which the
// check's tests reach or replace.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"
#include "mesh/mesh.h"
#include "mesh/problem.h"
#include "wireguard/host.h"

namespace corvane::wireguard {

// One address of the host, as `ip -j addr show` lists it.
struct HostAddress {
  base::Prefix address;  // host bits kept: "192.0.2.7/24"
  std::string dev;

  bool operator==(const HostAddress&) const = default;
};

// One route of the main table, as `ip -j route show table main` lists it.
struct HostRoute {
  base::Prefix dst;     // 0.0.0.0/0 (or ::/0) for a default route
  std::string type;     // "unicast", "unreachable", "blackhole", ...
  std::string dev;      // empty for a route without one (a typed route, several next hops)
  std::string gateway;  // empty for a connected route; a route with several next hops is
                        // one HostRoute for each
  bool operator==(const HostRoute&) const = default;
};

struct Host {
  std::vector<HostAddress> addresses;
  std::vector<HostRoute> routes;  // IPv4, then IPv6
};

// Reads the host with `ip -j addr show` and `ip -j -4/-6 route show table main`. Fails with
// "ip addr show: %w", "ip route show: %w" or "reading ip's answer: ..." when ip's JSON cannot be
// read.
base::Result<Host> ReadHost();

// The problems CheckApply finds on `host` for the endpoint's addresses `endpoints`, one per
// member range, in the order of the members (the hub's first).
std::vector<mesh::Problem> HostProblems(const mesh::Mesh& m, const Host& host,
                                        const std::vector<base::Prefix>& endpoints);

// The host's parts of `ip -j addr show` and `ip -j -4 route show` (or -6, `v6`) answers, for
// ReadHost and tests.
base::Result<std::vector<HostAddress>> parseAddresses(std::string_view json);
base::Result<std::vector<HostRoute>> parseRoutes(std::string_view json, bool v6);

// Resolves a hub endpoint's host name to its addresses; an IP address is itself. Nothing when it
// cannot be resolved. Tests put a fake in its place.
extern std::function<std::vector<base::Prefix>(const std::string& host)> resolveEndpoint;

}  // namespace corvane::wireguard
