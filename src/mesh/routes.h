// The rules of the members' routes: the ranges the hub sends through each member's tunnel (its
// tunnel address and, for venues and quennet units, its LAN). WireGuard gives a range to one
// peer only and wg-quick takes a /0 for a default route, so a LAN that overlaps another
// member's range, or the tunnel network, or covers everything, would silently take routes away
// from the others or from the hub itself; and a LAN in someone else's network (a public range)
// would hand the hub's own traffic for it to that member. Every place a LAN enters the inventory or
// leaves it for wg0 checks it here; the rules of the other fields are in mesh/rules.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"
#include "mesh/problem.h"

namespace corvane::mesh {

// The network every tunnel address lies in; no LAN may overlap it.
inline constexpr std::string_view kTunnelNetwork = "10.10.0.0/16";

// The private ranges, in which every LAN lies unless the operator allows a public one: a range
// elsewhere is someone else's network, whose traffic the hub would hand to that member.
inline constexpr std::string_view kPrivateRanges[] = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"};

// The ranges no LAN may touch, whoever gives it: the host's own (loopback, link-local), ranges
// that are no network (unspecified, multicast, reserved, IPv4-mapped IPv6, which also holds the
// IPv6 spellings of IPv4 ranges) and the documentation ranges, which no real network holds.
struct RefusedRange {
  std::string_view range;
  std::string_view what;
};
inline constexpr RefusedRange kRefusedRanges[] = {
    {"0.0.0.0/8", "the unspecified range"},       {"127.0.0.0/8", "the loopback range"},
    {"169.254.0.0/16", "the link-local range"},   {"192.0.2.0/24", "a documentation range"},
    {"198.51.100.0/24", "a documentation range"}, {"203.0.113.0/24", "a documentation range"},
    {"224.0.0.0/4", "the multicast range"},       {"240.0.0.0/4", "the reserved range"},
    {"::/128", "the unspecified address"},        {"::1/128", "the loopback address"},
    {"::ffff:0:0/96", "the IPv4-mapped range"},   {"::/8", "the reserved range"},
    {"2001:db8::/32", "a documentation range"},   {"3fff::/20", "a documentation range"},
    {"fe80::/10", "the link-local range"},        {"fec0::/10", "the reserved range"},
    {"ff00::/8", "the multicast range"},
};

// What the refusal of a public LAN ends with where the operator chose it: how to mean one.
inline constexpr std::string_view kPublicLANHint = "; a public range needs --allow-public-lan";

// The widest LAN a registration may ask for: IPv4 /16, IPv6 /48.
inline constexpr int kWidestRegisteredV4 = 16;
inline constexpr int kWidestRegisteredV6 = 48;

// The rules a LAN keeps on its own: an IPv4 or IPv6 prefix in CIDR form (dotted decimal without
// leading zeros, the length in decimal: the one spelling that `ip` and `wg` read alike), without
// host bits, not of length 0, clear of kRefusedRanges and of the tunnel network, and then as
// `scope` allows. Fails with the message of the first rule broken, such as "LAN 10.0.1.5/24
// has host bits set; did you mean 10.0.1.0/24?".
base::Status CheckLANForm(std::string_view lan, LANScope scope);

// Whether `lan` lies in one of kPrivateRanges (false for a text that is no prefix).
bool IsPrivateLAN(std::string_view lan);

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
                         LANSource source = LANSource::kGiven,
                         LANScope scope = LANScope::kOperator);

// What the refusal of a slot-made LAN of `kind` ends with: how the command line gets another
// one ("; set another with --lan").
std::string_view SlotHint(Kind kind);

// Checks `lan` as the new LAN of `member`, a member of `m` (for instance one FindMember found):
// as CheckNewLAN, with the member's own current LAN and tunnel address left out.
base::Status CheckChangedLAN(const Mesh& m, MemberRef member, std::string_view lan,
                             LANScope scope = LANScope::kOperator);

// The scope a member's stored LAN is held to: kPublic for a venue whose LAN the operator marked
// public, else kOperator.
LANScope StoredScope(const Mesh& m, MemberRef member);

// Every overlap of the members' routes in `m`, in the order of the members: of a LAN with
// another member's LAN or tunnel address, and of two tunnel addresses (among the LANs and
// addresses that keep their own rules). The member at fault is the LAN's owner, and of two LANs
// or two addresses the later member: it is the one that would take the range from the other.
std::vector<Problem> CheckRoutes(const Mesh& m);

}  // namespace corvane::mesh
