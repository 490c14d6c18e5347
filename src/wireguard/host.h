// The hub's own ground: the host's addresses, its main-table routes and the endpoint the members
// dial, and the members' ranges that would take any of them over. A member whose LAN is the
// host's uplink network, holds its gateway or its endpoint would cut the hub off the network
// (every member down at once), and one equal to a route the host already has makes wg-quick's
// route fail half-way.
#pragma once

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::wireguard {

// What apply checks before it writes or runs anything: the inventory's rules
// (mesh::CheckInventory), then, when they hold, the host's ground, read now with read-only tools
// (`ip -j addr show`, `ip -j -4/-6 route show table main`) and the endpoint resolved: a LAN of a
// member wg0 carries (disabled ones are left out) that holds the endpoint the members dial, the
// host's default gateway or one of its addresses, that equals, holds or lies inside a network
// the host is connected to (other than through wg0), or a LAN or tunnel address that equals a
// route the host already has outside wg0; and the tunnel network where it overlaps such a
// network (the hub's problem). Fails with the refusal listing every problem (one per range), or
// with the error of reading the host.
base::Status CheckApply(const mesh::Mesh& m);

}  // namespace corvane::wireguard
