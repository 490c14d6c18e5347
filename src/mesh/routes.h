// The rules of the members' routes: the ranges the hub sends through each member's tunnel (its
// tunnel address and, for venues and quennet units, its LAN). WireGuard gives a range to one
// peer only and wg-quick takes a /0 for a default route, so a LAN that overlaps another
// member's range, or the tunnel network, or covers everything, would silently take routes away
// from the others or from the hub itself. Every place a LAN enters the inventory or leaves it
// for wg0 checks it here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"

namespace corvane::mesh {

// The network every tunnel address lies in; no LAN may overlap it.
inline constexpr std::string_view kTunnelNetwork = "10.10.0.0/16";

// The rules a LAN keeps on its own: an IPv4 or IPv6 prefix in CIDR form, without host bits,
// not of length 0, and clear of the tunnel network. Fails with the message of the first rule
// broken, such as "LAN 10.0.1.5/24 has host bits set; did you mean 10.0.1.0/24?".
base::Status CheckLANForm(std::string_view lan);

// Where a LAN for a new member comes from, which decides what a refusal suggests.
enum class LANSource {
  kGiven,  // by the operator or a registrant
  kSlot,   // made from the member's slot by the address plan
};

// Checks `lan` as the LAN of a new member of `kind`, about to be added to `m`: CheckLANForm,
// then no overlap with the LAN or tunnel address of any member of `m`, e.g. "LAN 10.0.1.0/24
// overlaps the LAN of venue "a" (10.0.1.0/24)". A LAN made from the slot is refused the same
// way, and the message says how to get another one.
base::Status CheckNewLAN(const Mesh& m, Kind kind, std::string_view lan,
                         LANSource source = LANSource::kGiven);

// What the refusal of a slot-made LAN of `kind` ends with: how the command line gets another
// one ("; set another with --lan").
std::string_view SlotHint(Kind kind);

// Checks `lan` as the new LAN of `member`, a member of `m` (for instance one FindMember found):
// as CheckNewLAN, with the member's own current LAN and tunnel address left out.
base::Status CheckChangedLAN(const Mesh& m, MemberRef member, std::string_view lan);

// One problem with the routes of an inventory.
struct RouteProblem {
  MemberRef member;    // the member at fault
  std::string name;    // its name or id
  std::string reason;  // "LAN 10.0.1.0/24 overlaps the LAN of venue "a" (10.0.1.0/24)"
};

// Every problem with the members' routes in `m`, in the order of the members: each LAN that
// breaks a rule of CheckLANForm, and each overlap of a LAN with another member's LAN or tunnel
// address (among the LANs that keep those rules). An overlap of two LANs is the later
// member's problem: it is the one that would take the range away from the other.
std::vector<RouteProblem> CheckRoutes(const Mesh& m);

// `venue "b": LAN 10.0.1.0/24 overlaps the LAN of venue "a" (10.0.1.0/24)`.
std::string Describe(const RouteProblem& problem);

// Nothing when CheckRoutes finds nothing; otherwise an error listing every problem, one line
// each below "the inventory breaks the address plan:".
base::Status CheckPlan(const Mesh& m);

}  // namespace corvane::mesh
