// The kinds of member, and what every kind has: a kind read from its name, a member found by its
// kind and its name or id, and the fields all members share.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::mesh {

// The kinds of member, in the order of the inventory's lists.
enum class Kind { kVenue, kQuennet, kBrimlet };

// "venue", "quennet" or "brimlet", as messages, requests and invitations name the kind.
std::string_view KindName(Kind kind);

// The kind named exactly so by KindName; nullopt for any other text.
std::optional<Kind> ParseKind(std::string_view name);

// The slots of a kind in the address plan, first and last: venues 1 to 49, quennet units 50 to
// 99, brimlet units 1 to 254.
std::pair<int, int> SlotRange(Kind kind);

// The tunnel address of a kind's slot: "10.10.5.1/32" (venues, quennet units) or
// "10.10.100.7/32" (brimlet units).
std::string TunnelAddress(Kind kind, int slot);

// Whether `address` is the tunnel address of one of the kind's slots, with its /32 or without
// (WireGuard reads a bare address as one).
bool IsSlotAddress(Kind kind, std::string_view address);

// One member of an inventory: its kind and its place in that kind's list.
struct MemberRef {
  Kind kind = Kind::kVenue;
  size_t index = 0;

  auto operator<=>(const MemberRef&) const = default;
};

// Every member of `m`, in the order of the inventory's lists.
std::vector<MemberRef> Members(const Mesh& m);

// The member of that kind with that name (venues) or id (units), the first one as the lookups
// find it; nullopt when there is none.
std::optional<MemberRef> FindMember(const Mesh& m, Kind kind, std::string_view key);
// FindMember, failing with the lookup's message ("venue %q not found", ...) when there is none.
base::Result<MemberRef> GetMember(const Mesh& m, Kind kind, const std::string& key);

// The fields every kind of member has, in its record: `S` is std::string, or const std::string
// for a member of a const inventory. Valid until the member's list next changes.
template <typename S>
struct MemberFields {
  S& key;  // the venue's name or the unit's id
  S& address;
  S& public_key;
};

// The LAN of `member`, a member of `m`; nullptr for a kind without one (brimlet units).
const std::string* LANOf(const Mesh& m, MemberRef member);

// The common fields of `member`, a member of `m` (for instance one FindMember found).
MemberFields<std::string> Fields(Mesh& m, MemberRef member);
MemberFields<const std::string> Fields(const Mesh& m, MemberRef member);

// Whether `member`, a member of `m`, is disabled (left out of the hub's configuration).
bool Disabled(const Mesh& m, MemberRef member);

}  // namespace corvane::mesh
