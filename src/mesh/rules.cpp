// The table of field rules, and the checks across members.
#include "mesh/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/cidr.h"
#include "base/quote.h"
#include "mesh/routes.h"

namespace corvane::mesh {

using base::Fail;
using base::Quote;

namespace {

using Fault = std::optional<std::string>;

Fault faultOf(const base::Status& s) {
  if (s) return std::nullopt;
  return s.error().Message();
}

Fault textFault(std::string_view what, std::string_view value) {
  return faultOf(CheckNoControlCharacters(what, value));
}

Fault keyFault(std::string_view key) {
  if (IsWireGuardKey(key)) return std::nullopt;
  return fmt::format(
      "invalid public key {}: a WireGuard public key is 44 characters of base64 (32 bytes)",
      Quote(key));
}

// A member's tunnel address: the one its slot gives, with or without its /32 (WireGuard reads
// a bare address as one), so that it routes exactly that one address and no other member's.
Fault addressFault(Kind kind, std::string_view address) {
  if (IsSlotAddress(kind, address)) return std::nullopt;
  const auto [first, last] = SlotRange(kind);
  return fmt::format("invalid address {}: a {}'s tunnel address is one of {} to {}", Quote(address),
                     KindName(kind), TunnelAddress(kind, first), TunnelAddress(kind, last));
}

// The hub's address: one IPv4 address inside the tunnel network, with the length of the
// network wg0 reaches directly, none of that network's own or broadcast address, which no
// interface may take, and none that the address plan gives a member's slot: the member added
// to that slot would get the hub's address as its own.
Fault hubAddressFault(std::string_view address) {
  static const base::Prefix tunnel = *base::ParsePrefix(kTunnelNetwork);
  const auto p = base::ParseAddressOrPrefix(address);
  if (!p || p->v6 || p->bits < tunnel.bits || !base::Contains(tunnel, {false, p->bytes, 32})) {
    return fmt::format(
        "invalid address {}: the hub's address is one IPv4 address inside {} with its prefix "
        "length (e.g. 10.10.0.1/24)",
        Quote(address), kTunnelNetwork);
  }
  if (p->bits <= 30 && !base::HasHostBits(*p)) {
    return fmt::format("invalid address {}: that is its network's own address, none of its hosts",
                       Quote(address));
  }
  if (IsBroadcastAddress(*p)) {
    return fmt::format("invalid address {}: that is its network's broadcast address",
                       Quote(address));
  }
  const std::string host = base::FormatPrefix({.v6 = false, .bytes = p->bytes, .bits = 32});
  for (Kind kind : {Kind::kVenue, Kind::kQuennet, Kind::kBrimlet}) {
    if (IsSlotAddress(kind, host)) {
      return fmt::format("invalid address {}: that is the tunnel address of a {} slot",
                         Quote(address), KindName(kind));
    }
  }
  return std::nullopt;
}

// An endpoint or host name reaches every member's configuration: when set, one members can
// reach.
Fault endpointFault(std::string_view host, base::Status (*rule)(std::string_view)) {
  return host.empty() ? std::nullopt : faultOf(rule(host));
}

Fault portFault(int64_t port) {
  if (port >= 1 && port <= 65535) return std::nullopt;
  return fmt::format("invalid listen port {}: a UDP port is 1 to 65535", port);
}

Fault lanFault(std::string_view lan, bool public_lan) {
  return faultOf(CheckLANForm(lan, public_lan ? LANScope::kPublic : LANScope::kOperator));
}

// A rule of one field of records of type R: what is wrong with the field, or nullopt.
template <typename R>
struct FieldRule {
  std::string_view field;  // as mesh.yaml names it
  Fault (*fault)(const R& record);
};

// The table. To hold a field to a rule, add a row to its record's list; a rule may read the
// record's other fields (as "lan" reads "public_lan"). Each row is checked on every record, a
// disabled member's included: its name and location still reach the hub's configuration, and
// the rest does once it is enabled.
constexpr FieldRule<Hub> kHubRules[] = {
    {"address", [](const Hub& h) { return hubAddressFault(h.address); }},
    {"listen_port", [](const Hub& h) { return portFault(h.listen_port); }},
    {"endpoint", [](const Hub& h) { return endpointFault(h.endpoint, CheckEndpoint); }},
    {"endpoint_hostname",
     [](const Hub& h) { return endpointFault(h.endpoint_hostname, CheckHostname); }},
    {"private_key_file",
     [](const Hub& h) { return textFault("private key file", h.private_key_file); }},
    {"public_key", [](const Hub& h) { return keyFault(h.public_key); }},
};

constexpr FieldRule<Venue> kVenueRules[] = {
    {"name", [](const Venue& v) { return textFault("name", v.name); }},
    {"location", [](const Venue& v) { return textFault("location", v.location); }},
    {"address", [](const Venue& v) { return addressFault(Kind::kVenue, v.address); }},
    {"lan", [](const Venue& v) { return lanFault(v.lan, v.public_lan); }},
    {"public_key", [](const Venue& v) { return keyFault(v.public_key); }},
    {"guard_type", [](const Venue& v) { return faultOf(CheckGuardType(v.guard_type)); }},
    {"lan_interface",
     [](const Venue& v) {
       return v.lan_interface.empty() ? std::nullopt : faultOf(CheckLANInterface(v.lan_interface));
     }},
};

constexpr FieldRule<Quennet> kQuennetRules[] = {
    {"id", [](const Quennet& q) { return textFault("id", q.id); }},
    {"address", [](const Quennet& q) { return addressFault(Kind::kQuennet, q.address); }},
    {"lan",
     [](const Quennet& q) {
       // A unit's LAN is its slot's: no flag takes a public one.
       Fault fault = lanFault(q.lan, false);
       if (fault && fault->ends_with(kPublicLANHint))
         fault->resize(fault->size() - kPublicLANHint.size());
       return fault;
     }},
    {"public_key", [](const Quennet& q) { return keyFault(q.public_key); }},
};

constexpr FieldRule<Brimlet> kBrimletRules[] = {
    {"id", [](const Brimlet& b) { return textFault("id", b.id); }},
    {"address", [](const Brimlet& b) { return addressFault(Kind::kBrimlet, b.address); }},
    {"public_key", [](const Brimlet& b) { return keyFault(b.public_key); }},
};

template <typename R, size_t N>
void check(const FieldRule<R> (&rules)[N], const R& record, std::optional<MemberRef> member,
           std::string_view name, std::vector<Problem>& out) {
  for (const FieldRule<R>& rule : rules) {
    if (Fault fault = rule.fault(record)) {
      out.push_back({member, std::string(name), std::string(rule.field), std::move(*fault)});
    }
  }
}

void checkMember(const Mesh& m, MemberRef member, std::vector<Problem>& out) {
  const std::string& key = Fields(m, member).key;
  switch (member.kind) {
    case Kind::kVenue:
      return check(kVenueRules, m.venues[member.index], member, key, out);
    case Kind::kQuennet:
      return check(kQuennetRules, m.quennet[member.index], member, key, out);
    case Kind::kBrimlet:
      return check(kBrimletRules, m.brimlet[member.index], member, key, out);
  }
}

void sortByRecord(std::vector<Problem>& problems) {
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.member < b.member; });
}

}  // namespace

std::vector<Problem> FieldProblems(const Mesh& m) {
  std::vector<Problem> out;
  check(kHubRules, m.hub, std::nullopt, "", out);
  for (MemberRef member : Members(m)) checkMember(m, member, out);
  return out;
}

std::vector<Problem> FieldProblems(const Mesh& m, MemberRef member) {
  std::vector<Problem> out;
  check(kHubRules, m.hub, std::nullopt, "", out);
  checkMember(m, member, out);
  return out;
}

std::vector<Problem> MemberProblems(const Mesh& m, MemberRef member) {
  std::vector<Problem> out;
  checkMember(m, member, out);
  return out;
}

std::vector<Problem> SharedProblems(const Mesh& m) {
  std::vector<Problem> out = CheckRoutes(m);
  const auto hub_address = base::ParseAddressOrPrefix(m.hub.address);
  // What the earlier members hold: each kind's names, and the keys (the hub's first).
  std::unordered_map<std::string_view, std::optional<MemberRef>> keys;  // nullopt: the hub's
  if (IsWireGuardKey(m.hub.public_key)) keys.emplace(m.hub.public_key, std::nullopt);
  std::unordered_map<std::string_view, bool> names[3];  // by mesh::Kind
  for (MemberRef member : Members(m)) {
    const MemberFields<const std::string> f = Fields(m, member);
    const std::string_view kind = KindName(member.kind);
    auto problem = [&](std::string_view field, std::string reason) {
      out.push_back({member, f.key, std::string(field), std::move(reason)});
    };
    if (!names[static_cast<size_t>(member.kind)].emplace(f.key, true).second) {
      const std::string_view field = member.kind == Kind::kVenue ? "name" : "id";
      problem(field, fmt::format("an earlier {} has that {} too", kind, field));
    }
    if (auto a = base::ParseAddressOrPrefix(f.address);
        a && hub_address && a->bytes == hub_address->bytes && a->v6 == hub_address->v6) {
      problem("address",
              fmt::format("tunnel address {} is the hub's address ({})", f.address, m.hub.address));
    }
    if (IsWireGuardKey(f.public_key)) {
      auto [held, fresh] = keys.emplace(f.public_key, member);
      if (!fresh) {
        const std::string holder = held->second ? fmt::format("{} {}", KindName(held->second->kind),
                                                              Quote(Fields(m, *held->second).key))
                                                : "the hub";
        problem("public_key", fmt::format("that public key is already used by {}", holder));
      }
    }
  }
  sortByRecord(out);
  return out;
}

std::vector<Problem> InventoryProblems(const Mesh& m) {
  std::vector<Problem> out = FieldProblems(m);
  std::vector<Problem> shared = SharedProblems(m);
  out.insert(out.end(), std::make_move_iterator(shared.begin()),
             std::make_move_iterator(shared.end()));
  sortByRecord(out);
  return out;
}

base::Status Refusal(const std::vector<Problem>& problems) {
  if (problems.empty()) return {};
  std::string message = "the inventory has problems:";
  for (const Problem& p : problems) message += "\n  " + Describe(p);
  return Fail(std::move(message));
}

base::Status CheckInventory(const Mesh& m) { return Refusal(InventoryProblems(m)); }

base::Status CheckKeyFree(const Mesh& m, std::string_view public_key) {
  const std::string holder = m.KeyHolder(public_key);
  if (holder.empty()) return {};
  return Fail(fmt::format("that public key is already used by {}", holder));
}

}  // namespace corvane::mesh
