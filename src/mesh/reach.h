// What each member reaches through its tunnel: the ranges its configuration sends to the hub.
// Every member reaches the tunnel addresses; brimlet units and linuxvm venues also reach the
// other members' LANs, 10.0.0.0/8 (where the address plan makes them) and each LAN outside it
// by its own range.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mesh/kind.h"
#include "mesh/mesh.h"

namespace corvane::mesh {

// The network every slot-made LAN lies in.
inline constexpr std::string_view kSlotLANNetwork = "10.0.0.0/8";

// Whether `member`, a member of `m`, reaches the other members' LANs: a brimlet unit, or a
// venue whose guard type is exactly "linuxvm".
bool ReachesLANs(const Mesh& m, MemberRef member);

// The ranges `member` sends into its tunnel, in the order its configuration lists them: the
// tunnel network, then for a member that reaches LANs 10.0.0.0/8 and each IPv4 LAN of the
// inventory that 10.0.0.0/8 does not hold, in inventory order and each once. Disabled members'
// LANs are listed too, so that enabling a member changes no other configuration; the member's
// own LAN never is (nor one that overlaps it, which the route checks refuse), since the box
// reaches it directly. A LAN that is no IPv4 prefix is left out: the tunnels carry IPv4 only,
// and the route checks refuse what is not a prefix.
std::vector<std::string> TunnelRoutes(const Mesh& m, MemberRef member);

// Whether `lan` is an IPv4 prefix outside 10.0.0.0/8, which members reach only when their
// configurations list it (so once they take their configuration again).
bool OutsideSlotLANs(std::string_view lan);

}  // namespace corvane::mesh
