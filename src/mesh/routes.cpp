// The route checks: a LAN's own rules, one LAN against the inventory, and the overlaps of a
// whole inventory at once (sorted ranges and one sweep, so that a full inventory costs
// microseconds).
#include "mesh/routes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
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

// A table of ranges as prefixes, read once.
template <size_t N>
std::array<Prefix, N> prefixes(const std::string_view (&texts)[N]) {
  std::array<Prefix, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = *base::ParsePrefix(texts[i]);
  return out;
}

const auto& privateRanges() {
  static const auto ranges = prefixes(kPrivateRanges);
  return ranges;
}

const auto& refusedRanges() {
  static const auto ranges = [] {
    std::array<Prefix, std::size(kRefusedRanges)> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = *base::ParsePrefix(kRefusedRanges[i].range);
    return out;
  }();
  return ranges;
}

bool isPrivate(const Prefix& p) {
  return std::ranges::any_of(privateRanges(),
                             [&](const Prefix& r) { return base::Contains(r, p); });
}

// The first rule of its own that `lan` breaks within `scope`, as the message; nullopt when it
// keeps them all, with its range in `range`.
std::optional<std::string> lanFault(std::string_view lan, LANScope scope, Prefix& range) {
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
  const auto& refused = refusedRanges();
  for (size_t i = 0; i < refused.size(); ++i) {
    if (base::Overlaps(*p, refused[i])) {
      return fmt::format("LAN {} overlaps {}, {}, never a member's LAN", lan,
                         kRefusedRanges[i].range, kRefusedRanges[i].what);
    }
  }
  if (base::Overlaps(*p, tunnelNetwork())) {
    return fmt::format("LAN {} overlaps the tunnel network {}", lan, kTunnelNetwork);
  }
  if (scope != LANScope::kPublic && !isPrivate(*p)) {
    return fmt::format("LAN {} is not in a private range ({}){}", lan,
                       fmt::join(kPrivateRanges, ", "),
                       scope == LANScope::kOperator ? kPublicLANHint : "");
  }
  const int widest = p->v6 ? kWidestRegisteredV6 : kWidestRegisteredV4;
  if (scope == LANScope::kRegistrant && p->bits < widest) {
    return fmt::format("LAN {} is wider than /{}, the widest a registration may ask for", lan,
                       widest);
  }
  range = *p;
  return std::nullopt;
}

// The range a LAN routes when it keeps its own rules; nullopt otherwise. Whatever the scope it
// was given in, a LAN counts for overlaps: a public one routes as much as a private one.
std::optional<Prefix> lanRange(std::string_view lan) {
  Prefix range;
  if (lanFault(lan, LANScope::kPublic, range)) return std::nullopt;
  return range;
}

// The range a tunnel address routes: "10.10.1.1/32", or a bare address as WireGuard reads it.
std::optional<Prefix> addressRange(std::string_view address) {
  auto p = base::ParseAddressOrPrefix(address);
  if (!p) return std::nullopt;
  return base::Masked(*p);
}

std::string overlapReason(std::string_view what, std::string_view text, bool other_is_lan,
                          const Entry& other, std::string_view other_text) {
  return fmt::format("{} {} overlaps the {} of {} {} ({})", what, text,
                     other_is_lan ? "LAN" : "tunnel address", KindName(other.ref.kind),
                     base::Quote(other.key), other_text);
}

// CheckNewLAN and CheckChangedLAN: `self` is left out of the comparison.
Status checkLAN(const Mesh& m, Kind kind, std::string_view lan, LANSource source, LANScope scope,
                std::optional<MemberRef> self) {
  Prefix range;
  if (auto fault = lanFault(lan, scope, range)) return Fail(*fault);
  std::optional<std::string> clash;
  forEachMember(m, [&](const Entry& e) {
    if (clash || e.ref == self) return;
    std::optional<Prefix> other;
    if (e.lan != nullptr && (other = lanRange(*e.lan)) && base::Overlaps(range, *other)) {
      clash = overlapReason("LAN", lan, true, e, *e.lan);
    } else if (auto a = addressRange(e.address); a && base::Overlaps(range, *a)) {
      clash = overlapReason("LAN", lan, false, e, e.address);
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

Status CheckLANForm(std::string_view lan, LANScope scope) {
  Prefix range;
  if (auto fault = lanFault(lan, scope, range)) return Fail(*fault);
  return {};
}

bool IsPrivateLAN(std::string_view lan) {
  auto p = base::ParsePrefix(lan);
  return p && isPrivate(*p);
}

LANScope StoredScope(const Mesh& m, MemberRef member) {
  const bool marked = member.kind == Kind::kVenue && m.venues[member.index].public_lan;
  return marked ? LANScope::kPublic : LANScope::kOperator;
}

Status CheckNewLAN(const Mesh& m, Kind kind, std::string_view lan, LANSource source,
                   LANScope scope) {
  return checkLAN(m, kind, lan, source, scope, std::nullopt);
}

Status CheckChangedLAN(const Mesh& m, MemberRef member, std::string_view lan, LANScope scope) {
  return checkLAN(m, member.kind, lan, LANSource::kGiven, scope, member);
}

std::vector<Problem> CheckRoutes(const Mesh& m) {
  std::vector<Entry> entries;
  entries.reserve(m.venues.size() + m.quennet.size() + m.brimlet.size());
  forEachMember(m, [&](const Entry& e) { entries.push_back(e); });

  std::vector<Range> ranges;
  ranges.reserve(entries.size() * 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.lan != nullptr) {
      if (auto lan = lanRange(*e.lan)) ranges.emplace_back(*lan, i, true);
    }
    if (auto a = addressRange(e.address)) ranges.emplace_back(*a, i, false);
  }

  // Prefixes either nest or are apart. In the order of their first address, wider first, the
  // ranges still open when one begins are exactly those that hold it: a stack.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.key() < b.key(); });
  // Overlaps with the member at fault and the one it concerns, for the final order.
  struct Found {
    size_t entry;
    size_t other;
    bool lan;  // the LAN at fault, else the tunnel address
    std::string reason;
  };
  std::vector<Found> found;
  std::vector<const Range*> open;
  for (const Range& r : ranges) {
    while (!open.empty() && !open.back()->Contains(r)) open.pop_back();
    for (const Range* o : open) {
      if (o->entry == r.entry) continue;
      // The LAN's owner is at fault; of two LANs, or two tunnel addresses, the later member.
      const Range* at = r.lan == o->lan ? (r.entry > o->entry ? &r : o) : r.lan ? &r : o;
      const Range* other = at == &r ? o : &r;
      const Entry& e = entries[at->entry];
      const Entry& x = entries[other->entry];
      found.push_back(
          {at->entry, other->entry, at->lan,
           overlapReason(at->lan ? "LAN" : "tunnel address", at->lan ? *e.lan : e.address,
                         other->lan, x, other->lan ? *x.lan : x.address)});
    }
    open.push_back(&r);
  }

  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.entry, a.other) < std::tie(b.entry, b.other);
  });
  std::vector<Problem> problems;
  problems.reserve(found.size());
  for (Found& f : found) {
    const Entry& e = entries[f.entry];
    problems.push_back({e.ref, std::string(e.key), f.lan ? "lan" : "address", std::move(f.reason)});
  }
  return problems;
}

}  // namespace corvane::mesh
