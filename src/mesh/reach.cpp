// The ranges each member sends into its tunnel.
#include "mesh/reach.h"

#include <optional>

#include "base/cidr.h"
#include "mesh/routes.h"

namespace corvane::mesh {
namespace {

using base::Prefix;

// The parse is dereferenced unchecked, so kSlotLANNetwork must stay a valid prefix.
const Prefix& slotLANNetwork() {
  static const Prefix network = *base::ParsePrefix(kSlotLANNetwork);
  return network;
}

// The LAN as the range it routes, when it is an IPv4 prefix outside 10.0.0.0/8.
std::optional<Prefix> outsideRange(std::string_view lan) {
  auto p = base::ParsePrefix(lan);
  if (!p || p->v6 || base::Contains(slotLANNetwork(), *p)) return std::nullopt;
  // Masking makes equal ranges compare equal in TunnelRoutes, however their host bits were
  // written.
  return base::Masked(*p);
}

}  // namespace

bool ReachesLANs(const Mesh& m, MemberRef member) {
  switch (member.kind) {
    case Kind::kVenue:
      return m.venues[member.index].guard_type == "linuxvm";
    case Kind::kQuennet:
      return false;
    case Kind::kBrimlet:
      break;
  }
  return true;
}

bool OutsideSlotLANs(std::string_view lan) { return outsideRange(lan).has_value(); }

std::vector<std::string> TunnelRoutes(const Mesh& m, MemberRef member) {
  std::vector<std::string> routes{std::string(kTunnelNetwork)};
  if (!ReachesLANs(m, member)) return routes;
  routes.emplace_back(kSlotLANNetwork);
  std::optional<Prefix> own;
  // Stays empty for a brimlet unit, or when the venue's LAN does not parse; then no LAN is skipped
  // as the member's own.
  if (member.kind == Kind::kVenue) own = base::ParsePrefix(m.venues[member.index].lan);
  std::vector<Prefix> taken;
  auto take = [&](const std::string& lan) {
    auto range = outsideRange(lan);
    if (!range || (own && base::Overlaps(*own, *range))) return;
    // A linear search instead of a sorted set, because the routes must keep inventory order.
    for (const Prefix& t : taken) {
      if (t == *range) return;
    }
    taken.push_back(*range);
    routes.push_back(base::FormatPrefix(*range));
  };
  for (const Venue& v : m.venues) take(v.lan);
  for (const Quennet& q : m.quennet) take(q.lan);
  return routes;
}

}  // namespace corvane::mesh
