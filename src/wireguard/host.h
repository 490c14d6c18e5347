// The hub's own ground: the host's addresses, its main-table routes and the endpoint the members
// dial, read with read-only tools, and the members' ranges that would take any of them over. A
// member whose LAN is the host's uplink network, holds its gateway or its endpoint would cut
// the hub off the network (every member down at once), and one equal to a route the host
// already has makes wg-quick's route fail half-way.
#pragma once

#include <string>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"
#include "mesh/mesh.h"
#include "mesh/rules.h"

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

// Every member range (of the members wg0 carries: disabled ones are left out) that takes over
// the host's own ground, one problem per range: a LAN that holds the endpoint the members dial
// (`endpoints`), the host's default gateway or one of its addresses, that equals, holds or lies
// inside a network the host is connected to (other than through wg0), or a LAN or tunnel
// address that equals a route the host already has outside wg0; and the tunnel network where
// it overlaps such a network (the hub's problem).
std::vector<mesh::Problem> HostProblems(const mesh::Mesh& m, const Host& host,
                                        const std::vector<base::Prefix>& endpoints);

// What apply checks before it writes or runs anything: the inventory's rules
// (mesh::CheckInventory), then, when they hold, the host's ground (HostProblems, with the host
// read and the endpoint resolved now). Fails with the refusal listing every problem, or with the
// error of reading the host.
base::Status CheckApply(const mesh::Mesh& m);

}  // namespace corvane::wireguard
