// The route checks: a LAN's own rules, one LAN against the inventory, and the whole inventory
// at once (sorted ranges and one sweep, so that a full inventory costs microseconds).
#include "mesh/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "base/cidr.h"
#include "base/quote.h"

namespace corvane::mesh {

using base::Fail;
using base::Prefix;
using base::Status;

namespace {

// What the checks see of one member.
struct Entry {
  MemberRef ref;
  std::string_view key;      // name or id
  std::string_view address;  // tunnel address, as stored
  const std::string* lan;    // as stored; null for brimlet units, which have none
};

template <typename F>
void forEachMember(const Mesh& m, F&& f) {
  for (size_t i = 0; i < m.venues.size(); ++i) {
    const Venue& v = m.venues[i];
    f(Entry{{Kind::kVenue, i}, v.name, v.address, &v.lan});
  }
  for (size_t i = 0; i < m.quennet.size(); ++i) {
    const Quennet& q = m.quennet[i];
    f(Entry{{Kind::kQuennet, i}, q.id, q.address, &q.lan});
  }
  for (size_t i = 0; i < m.brimlet.size(); ++i) {
    const Brimlet& b = m.brimlet[i];
    f(Entry{{Kind::kBrimlet, i}, b.id, b.address, nullptr});
  }
}

const Prefix& tunnelNetwork() {
  static const Prefix network = *base::ParsePrefix(kTunnelNetwork);
  return network;
}

// The first rule of its own that `lan` breaks, as the message; nullopt when it keeps them all,
// with its range in `range`.
std::optional<std::string> lanFault(std::string_view lan, Prefix& range) {
  auto p = base::ParsePrefix(lan);
  if (!p) {
    return fmt::format("LAN {} is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)",
                       base::Quote(lan));
  }
  if (p->bits == 0) return fmt::format("LAN {} is the whole internet, never a member's LAN", lan);
  if (base::HasHostBits(*p)) {
    return fmt::format("LAN {} has host bits set; did you mean {}?", lan,
                       base::FormatPrefix(base::Masked(*p)));
  }
  if (base::Overlaps(*p, tunnelNetwork())) {
    return fmt::format("LAN {} overlaps the tunnel network {}", lan, kTunnelNetwork);
  }
  range = *p;
  return std::nullopt;
}

// The range a tunnel address routes: "10.10.1.1/32", or a bare address as WireGuard reads it.
std::optional<Prefix> addressRange(std::string_view address) {
  auto p = base::ParseAddressOrPrefix(address);
  if (!p) return std::nullopt;
  return base::Masked(*p);
}

std::string overlapReason(std::string_view lan, bool other_is_lan, const Entry& other,
                          std::string_view other_text) {
  return fmt::format("LAN {} overlaps the {} of {} {} ({})", lan,
                     other_is_lan ? "LAN" : "tunnel address", KindName(other.ref.kind),
                     base::Quote(other.key), other_text);
}

// CheckNewLAN and CheckChangedLAN: `self` is left out of the comparison.
Status checkLAN(const Mesh& m, Kind kind, std::string_view lan, LANSource source,
                std::optional<MemberRef> self) {
  Prefix range;
  if (auto fault = lanFault(lan, range)) return Fail(*fault);
  std::optional<std::string> clash;
  forEachMember(m, [&](const Entry& e) {
    if (clash || e.ref == self) return;
    Prefix other;
    if (e.lan != nullptr && !lanFault(*e.lan, other) && base::Overlaps(range, other)) {
      clash = overlapReason(lan, true, e, *e.lan);
    } else if (auto a = addressRange(e.address); a && base::Overlaps(range, *a)) {
      clash = overlapReason(lan, false, e, e.address);
    }
  });
  if (!clash) return {};
  if (source == LANSource::kSlot) *clash += SlotHint(kind);
  return Fail(*clash);
}

// One range of the sweep, its address as a 128-bit number (IPv4 in the top 32 bits) so that
// sorting and containment are a few integer comparisons.
struct Range {
  uint64_t hi = 0, lo = 0;  // the address without host bits, big-endian
  bool v6 = false;
  int bits = 0;
  size_t entry = 0;  // index into the entries
  bool lan = false;  // a LAN, else a tunnel address

  Range(const Prefix& p, size_t e, bool is_lan) : v6(p.v6), bits(p.bits), entry(e), lan(is_lan) {
    for (size_t i = 0; i < 8; ++i) hi = hi << 8 | p.bytes[i];
    for (size_t i = 8; i < 16; ++i) lo = lo << 8 | p.bytes[i];
  }

  auto key() const { return std::tie(v6, hi, lo, bits, entry); }

  // Whether every address of `inner` is in this range.
  bool Contains(const Range& inner) const {
    if (v6 != inner.v6 || bits > inner.bits) return false;
    auto high = [](int n) { return n <= 0 ? 0 : n >= 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> n); };
    const uint64_t mh = high(bits), ml = high(bits - 64);
    return (inner.hi & mh) == hi && (inner.lo & ml) == lo;
  }
};

}  // namespace

std::string_view SlotHint(Kind kind) {
  return kind == Kind::kQuennet ? "; an id from 50 to 99 picks another slot"
                                : "; set another with --lan";
}

Status CheckLANForm(std::string_view lan) {
  Prefix range;
  if (auto fault = lanFault(lan, range)) return Fail(*fault);
  return {};
}

Status CheckNewLAN(const Mesh& m, Kind kind, std::string_view lan, LANSource source) {
  return checkLAN(m, kind, lan, source, std::nullopt);
}

Status CheckChangedLAN(const Mesh& m, MemberRef member, std::string_view lan) {
  return checkLAN(m, member.kind, lan, LANSource::kGiven, member);
}

std::vector<RouteProblem> CheckRoutes(const Mesh& m) {
  std::vector<Entry> entries;
  entries.reserve(m.venues.size() + m.quennet.size() + m.brimlet.size());
  forEachMember(m, [&](const Entry& e) { entries.push_back(e); });

  // Problems with the member they belong to and the one they concern, for the final order.
  struct Found {
    size_t entry;
    size_t other;  // SIZE_MAX for a LAN's own fault
    std::string reason;
  };
  std::vector<Found> found;
  std::vector<Range> ranges;
  ranges.reserve(entries.size() * 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.lan != nullptr) {
      Prefix lan;
      if (auto fault = lanFault(*e.lan, lan)) {
        found.push_back({i, SIZE_MAX, std::move(*fault)});
      } else {
        ranges.emplace_back(lan, i, true);
      }
    }
    if (auto a = addressRange(e.address)) ranges.emplace_back(*a, i, false);
  }

  // Prefixes either nest or are apart. In the order of their first address, wider first, the
  // ranges still open when one begins are exactly those that hold it: a stack.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.key() < b.key(); });
  std::vector<const Range*> open;
  for (const Range& r : ranges) {
    while (!open.empty() && !open.back()->Contains(r)) open.pop_back();
    for (const Range* o : open) {
      if (o->entry == r.entry || (!o->lan && !r.lan)) continue;
      // The LAN's owner is at fault; of two LANs, the later member.
      const Range* at = r.lan && (!o->lan || r.entry > o->entry) ? &r : o;
      const Range* other = at == &r ? o : &r;
      const Entry& e = entries[at->entry];
      const Entry& x = entries[other->entry];
      found.push_back({at->entry, other->entry,
                       overlapReason(*e.lan, other->lan, x, other->lan ? *x.lan : x.address)});
    }
    open.push_back(&r);
  }

  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.entry != b.entry) return a.entry < b.entry;
    if ((a.other == SIZE_MAX) != (b.other == SIZE_MAX)) return a.other == SIZE_MAX;  // own first
    return a.other < b.other;
  });
  std::vector<RouteProblem> problems;
  problems.reserve(found.size());
  for (Found& f : found) {
    const Entry& e = entries[f.entry];
    problems.push_back({e.ref, std::string(e.key), std::move(f.reason)});
  }
  return problems;
}

std::string Describe(const RouteProblem& problem) {
  return fmt::format("{} {}: {}", KindName(problem.member.kind), base::Quote(problem.name),
                     problem.reason);
}

Status CheckPlan(const Mesh& m) {
  const std::vector<RouteProblem> problems = CheckRoutes(m);
  if (problems.empty()) return {};
  std::string message = "the inventory breaks the address plan:";
  for (const RouteProblem& p : problems) message += "\n  " + Describe(p);
  return Fail(std::move(message));
}

}  // namespace corvane::mesh
