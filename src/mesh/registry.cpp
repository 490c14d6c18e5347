// The address plan and the member registry: one implementation of add, get and remove for the
// three kinds, told apart by a small table.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>

#include "base/cidr.h"
#include "base/digest.h"
#include "base/quote.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"
#include "mesh/mesh_internal.h"
#include "mesh/routes.h"

namespace corvane::mesh {

using base::Fail;
using base::Quote;
using base::Result;
using base::Status;

namespace {

// Go's strconv.Atoi: an optional sign, then decimal digits, within int range.
bool atoi(std::string_view s, int& out) {
  // `out` is written only on success, so a caller may leave its variable uninitialized as long as
  // it reads it only after a true result.
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked again after the sign, so that a lone "+" or "-" is refused instead of reading as 0.
  if (s.empty()) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Tested at each digit, before the next multiplication, so a long run of digits cannot
    // overflow `v`. The bound lets 2147483648 through because it is valid when negative; the range
    // check below refuses it when positive.
    if (v > (1LL << 31)) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// What sets one kind of member apart in the address plan.
template <typename R>
struct KindPlan {
  Kind kind;            // whose name the messages say
  std::string R::*key;  // the field members are found by
  int first, last;      // the slot range
  // Reads the slot back out of a stored address, with 0 for one it cannot read; the slot is not
  // stored in a field of its own.
  int (*slot_of)(std::string_view address);
  bool id_picks_slot;  // a numeric identifier in range chooses the slot
};

// Venue and quennet slots fill the same third octet of 10.10.<slot>.1 and 10.0.<slot>.0/24, so
// their ranges must stay apart: 1-49 and 50-99. Both must also stay below 100, the octet that
// brimlet addresses use.
constexpr KindPlan<Venue> kVenue{Kind::kVenue, &Venue::name, 1, 49, extractThirdOctet, false};
constexpr KindPlan<Quennet> kQuennet{Kind::kQuennet, &Quennet::id, 50, 99, extractThirdOctet, true};
constexpr KindPlan<Brimlet> kBrimlet{Kind::kBrimlet,     &Brimlet::id, 1, 254,
                                     extractFourthOctet, true};

// The kinds' plans by mesh::Kind, for what every kind has.
template <typename F>
decltype(auto) withPlan(Kind kind, F&& f) {
  // `f` is instantiated for all three record types and must return the same type for each, or the
  // return type cannot be deduced.
  switch (kind) {
    case Kind::kVenue:
      return f(kVenue);
    case Kind::kQuennet:
      return f(kQuennet);
    case Kind::kBrimlet:
      break;
  }
  return f(kBrimlet);
}

// Works out the used slots afresh from the stored addresses, with no counter kept. A removed
// member's slot is therefore free again at once, while a disabled member still holds its own,
// since its record stays in the list.
template <typename R>
Result<int> nextSlot(const std::vector<R>& list, const KindPlan<R>& kind, const std::string& id) {
  std::bitset<256> used;  // slots beyond every range block nothing
  for (const R& r : list) {
    const int slot = kind.slot_of(r.address);
    // 0 means an unreadable address, which blocks no slot; the upper bound keeps the index within
    // the bitset.
    if (slot > 0 && slot < 256) used.set(static_cast<size_t>(slot));
  }
  int wanted;
  // With quennet units, id "60" takes slot 60 when it is free. If 60 is taken, or the id is "120"
  // or "lab", the scan below gives the lowest free slot instead of failing. The tests' order
  // matters: `wanted` has a value only once atoi succeeds, and it must be in range before it
  // indexes `used`.
  if (kind.id_picks_slot && atoi(id, wanted) && wanted >= kind.first && wanted <= kind.last &&
      !used[static_cast<size_t>(wanted)]) {
    return wanted;
  }
  for (int slot = kind.first; slot <= kind.last; ++slot) {
    if (!used[static_cast<size_t>(slot)]) return slot;
  }
  return Fail(fmt::format("no available {} slots ({}-{} exhausted)", KindName(kind.kind),
                          kind.first, kind.last));
}

// The return type follows the constness of `list`, so one template serves both the const and the
// mutable getters. Its `&list[0]` is not evaluated, so an empty list is fine and gives nullptr.
template <typename R, typename List>
auto find(List& list, const KindPlan<R>& kind, const std::string& key) -> decltype(&list[0]) {
  for (auto& r : list) {
    if (r.*kind.key == key) return &r;
  }
  return nullptr;
}

// The LAN the address plan makes from a venue's or quennet unit's slot.
std::string slotLAN(int slot) { return fmt::format("10.0.{}.0/24", slot); }

template <typename R>
base::Error notFound(const KindPlan<R>& kind, const std::string& key) {
  return base::Error(fmt::format("{} {} not found", KindName(kind.kind), Quote(key)));
}

template <typename R, typename List>
auto get(List& list, const KindPlan<R>& kind, const std::string& key)
    -> Result<decltype(&list[0])> {
  if (auto* r = find(list, kind, key)) return r;
  return Fail(notFound(kind, key));
}

// Later records move down one place, so pointers to them from an earlier add or get no longer
// hold. Their addresses and slots stay as they are.
template <typename R>
Status remove(std::vector<R>& list, const KindPlan<R>& kind, const std::string& key) {
  R* r = find(list, kind, key);
  if (r == nullptr) return Fail(notFound(kind, key));
  list.erase(list.begin() + (r - list.data()));
  return {};
}

template <typename R>
Status setDisabled(std::vector<R>& list, const KindPlan<R>& kind, const std::string& key,
                   bool disabled) {
  R* r = find(list, kind, key);
  if (r == nullptr) return Fail(notFound(kind, key));
  // Asking for the state the member already has is an error, not a silent success, so a caller can
  // tell that nothing changed.
  if (r->disabled == disabled) {
    return Fail(fmt::format("{} {} is already {}", KindName(kind.kind), Quote(key),
                            disabled ? "disabled" : "enabled"));
  }
  r->disabled = disabled;
  return {};
}

// A plain text comparison: an empty `key` would match the first member without a key, so KeyHolder
// rules that out before calling.
template <typename R>
std::string holder(const std::vector<R>& list, const KindPlan<R>& kind, std::string_view key) {
  for (const R& r : list) {
    if (r.public_key == key) return fmt::format("{} {}", KindName(kind.kind), Quote(r.*kind.key));
  }
  return "";
}

// Appends `record` with its key checked, its slot taken from `slot_fn` and its addresses set by
// `place`, which may still refuse them.
template <typename R, typename SlotFn, typename PlaceFn>
Result<R*> add(std::vector<R>& list, const KindPlan<R>& kind, R record, SlotFn slot_fn,
               PlaceFn place) {
  // The record joins the list only as the last step, so a refusal at any stage leaves the list as
  // it was. It also means that the checks `place` runs against the inventory do not meet the new
  // record itself. A slot that `place` refuses ends the add; no other slot is tried.
  if (find(list, kind, record.*kind.key) != nullptr) {
    return Fail(fmt::format("{} {} already exists", KindName(kind.kind), Quote(record.*kind.key)));
  }
  Result<int> slot = slot_fn();
  if (!slot) return Fail(slot.error());
  if (Status s = place(record, *slot); !s) return Fail(s.error());
  return &list.emplace_back(std::move(record));
}

}  // namespace

bool IsWireGuardKey(std::string_view key) { return base::IsBase64Of32Bytes(key); }

std::pair<int, int> SlotRange(Kind kind) {
  return withPlan(kind, [](const auto& plan) { return std::pair{plan.first, plan.last}; });
}

namespace {

// The four bytes of a slot's tunnel address: 10.10.<slot>.1, or 10.10.100.<slot> for brimlet
// units.
std::array<uint8_t, 4> slotBytes(Kind kind, int slot) {
  // The cast keeps only the low eight bits, so callers must pass a slot that fits in an octet.
  const auto s = static_cast<uint8_t>(slot);
  if (kind == Kind::kBrimlet) return {10, 10, 100, s};
  return {10, 10, s, 1};
}

}  // namespace

std::string TunnelAddress(Kind kind, int slot) {
  const auto b = slotBytes(kind, slot);
  return fmt::format("{}.{}.{}.{}/32", b[0], b[1], b[2], b[3]);
}

bool IsSlotAddress(Kind kind, std::string_view address) {
  const auto [first, last] = SlotRange(kind);
  const int slot = withPlan(kind, [&](const auto& plan) { return plan.slot_of(address); });
  const auto p = base::ParseAddressOrPrefix(address);
  // The slot's range is tested before slotBytes narrows it to one byte.
  if (!p || p->v6 || p->bits != 32 || slot < first || slot > last) return false;
  const auto want = slotBytes(kind, slot);
  return std::equal(want.begin(), want.end(), p->bytes.begin());
}

bool IsGuardType(std::string_view guard_type) {
  return std::ranges::find(kGuardTypes, guard_type) != kGuardTypes.end();
}

Status CheckGuardType(std::string_view guard_type) {
  if (IsGuardType(guard_type)) return {};
  // Any other type would silently get the appliance form of the configuration, the wrong one
  // for the box.
  return Fail(
      fmt::format("invalid guard type {}: must be omada, citymesh, or linuxvm", Quote(guard_type)));
}

bool HasControlCharacter(std::string_view value) {
  // The bytes must be read as unsigned: where char is signed, those of a UTF-8 letter (0x80 and
  // up) would be negative and count as below 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Status CheckNoControlCharacters(std::string_view what, std::string_view value) {
  if (!HasControlCharacter(value)) return {};
  return base::Fail(
      fmt::format("invalid {} {}: control characters are not allowed", what, base::Quote(value)));
}

Status CheckLANInterface(std::string_view name) {
  // IFNAMSIZ is 16 with the terminating NUL.
  constexpr size_t kMaxBytes = 15;
  auto refuse = [name](std::string_view reason) {
    return Fail(fmt::format("invalid LAN interface {}: {}", Quote(name), reason));
  };
  if (name.empty()) return refuse("the name is empty");
  // Counts bytes without the NUL, so a name of exactly 15 passes and one of 16 is refused.
  if (name.size() > kMaxBytes) {
    return refuse(fmt::format("{} bytes, but a Linux interface name holds at most {}", name.size(),
                              kMaxBytes));
  }
  // Both would pass the character test below, which allows dots anywhere so that names such as
  // "eth0.100" work.
  if (name == "." || name == "..") return refuse("not a name Linux takes for an interface");
  // Stops at the first byte refused and quotes that byte alone, so a multi-byte character is
  // reported by its first byte.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) {
      return refuse(fmt::format("{} is not allowed (only letters, digits, \"-\", \"_\" and \".\")",
                                Quote(std::string_view(&c, 1))));
    }
  }
  return {};
}

int extractThirdOctet(std::string_view address) {
  size_t a = address.find('.');
  if (a == std::string_view::npos) return 0;
  size_t b = address.find('.', a + 1);
  if (b == std::string_view::npos) return 0;
  size_t c = address.find('.', b + 1);
  int v;
  std::string_view piece = address.substr(b + 1, c == std::string_view::npos ? c : c - b - 1);
  return atoi(piece, v) ? v : 0;
}

int extractFourthOctet(std::string_view address) {
  // Without a "/" the find gives npos and the whole text is kept.
  address = address.substr(0, address.find('/'));
  size_t pos = 0;
  // Leaves `pos` just past the third dot.
  for (int i = 0; i < 3; ++i) {
    pos = address.find('.', pos);
    if (pos == std::string_view::npos) return 0;
    ++pos;
  }
  int v;
  // When no further dot follows, npos minus `pos` is still a length beyond the end, which substr
  // cuts to what is left.
  return atoi(address.substr(pos, address.find('.', pos) - pos), v) ? v : 0;
}

// The id is left empty because kVenue does not let an identifier pick the slot: a venue named "7"
// gets the lowest free slot like the others.
Result<int> Mesh::nextVenueSlot() const { return nextSlot(venues, kVenue, ""); }
Result<int> Mesh::nextQuennetSlot(const std::string& id) const {
  return nextSlot(quennet, kQuennet, id);
}
Result<int> Mesh::nextBrimletSlot(const std::string& id) const {
  return nextSlot(brimlet, kBrimlet, id);
}

Result<Venue*> Mesh::AddVenue(const std::string& name, const std::string& location,
                              const std::string& guard_type, const std::string& subnet,
                              LANScope scope) {
  if (auto s = CheckGuardType(guard_type); !s) return Fail(s.error());
  Venue v;
  v.name = name;
  v.location = location;
  v.lan = subnet;
  v.guard_type = guard_type;
  return add(
      venues, kVenue, std::move(v), [&] { return nextVenueSlot(); },
      [this, scope](Venue& r, int slot) {
        r.address = TunnelAddress(Kind::kVenue, slot);
        LANSource source = LANSource::kGiven;
        // `source` affects only the message: a clash of a LAN made from the slot gets a hint on
        // how to choose another.
        if (r.lan.empty()) {
          r.lan = slotLAN(slot);
          source = LANSource::kSlot;
        }
        if (Status s = CheckNewLAN(*this, Kind::kVenue, r.lan, source, scope); !s) return s;
        // The mark comes from the LAN itself, not from `scope`, so a private LAN given with
        // kPublic stays unmarked. StoredScope later reads the mark to tell which rules the LAN is
        // held to.
        r.public_lan = !IsPrivateLAN(r.lan);
        return Status{};
      });
}

Result<Quennet*> Mesh::AddQuennet(const std::string& id) {
  Quennet q;
  q.id = id;
  return add(
      quennet, kQuennet, std::move(q), [&] { return nextQuennetSlot(id); },
      [this](Quennet& r, int slot) {
        r.address = TunnelAddress(Kind::kQuennet, slot);
        r.lan = slotLAN(slot);
        return CheckNewLAN(*this, Kind::kQuennet, r.lan, LANSource::kSlot);
      });
}

Result<Brimlet*> Mesh::AddBrimlet(const std::string& id) {
  Brimlet b;
  b.id = id;
  return add(
      brimlet, kBrimlet, std::move(b), [&] { return nextBrimletSlot(id); },
      [](Brimlet& r, int slot) -> Status {
        r.address = TunnelAddress(Kind::kBrimlet, slot);
        return {};
      });
}

Result<Venue*> Mesh::GetVenue(const std::string& name) { return get(venues, kVenue, name); }
Result<const Venue*> Mesh::GetVenue(const std::string& name) const {
  return get(venues, kVenue, name);
}
Result<Quennet*> Mesh::GetQuennet(const std::string& id) { return get(quennet, kQuennet, id); }
Result<const Quennet*> Mesh::GetQuennet(const std::string& id) const {
  return get(quennet, kQuennet, id);
}
Result<Brimlet*> Mesh::GetBrimlet(const std::string& id) { return get(brimlet, kBrimlet, id); }
Result<const Brimlet*> Mesh::GetBrimlet(const std::string& id) const {
  return get(brimlet, kBrimlet, id);
}

Status Mesh::RemoveVenue(const std::string& name) { return remove(venues, kVenue, name); }
Status Mesh::RemoveQuennet(const std::string& id) { return remove(quennet, kQuennet, id); }
Status Mesh::RemoveBrimlet(const std::string& id) { return remove(brimlet, kBrimlet, id); }

// Nothing is written to the venue until every check has passed.
Status Mesh::SetVenueLAN(const std::string& name, const std::string& lan, LANScope scope) {
  auto member = FindMember(*this, Kind::kVenue, name);
  if (!member) return Fail(notFound(kVenue, name));
  Venue& v = venues[member->index];
  std::string wanted = lan;
  if (wanted.empty()) {
    // The default LAN needs the slot, which is recovered from the tunnel address. An unreadable
    // address gives 0, and that falls outside the venue range and is refused below.
    const int slot = extractThirdOctet(v.address);
    if (slot < kVenue.first || slot > kVenue.last) {
      return Fail(fmt::format("venue {} has no slot in its address {} to make a LAN from",
                              Quote(name), v.address));
    }
    wanted = slotLAN(slot);
  }
  // Passing the member leaves its own record out of the comparison, so a new LAN may overlap the
  // venue's old one, as when a /24 grows to a /23 around it.
  if (auto s = CheckChangedLAN(*this, *member, wanted, scope); !s) return s;
  // Must come before the move below, which leaves `wanted` without a dependable value.
  v.public_lan = !IsPrivateLAN(wanted);
  v.lan = std::move(wanted);
  return {};
}

Status Mesh::SetVenueDisabled(const std::string& name, bool disabled) {
  return setDisabled(venues, kVenue, name, disabled);
}
Status Mesh::SetQuennetDisabled(const std::string& id, bool disabled) {
  return setDisabled(quennet, kQuennet, id, disabled);
}
Status Mesh::SetBrimletDisabled(const std::string& id, bool disabled) {
  return setDisabled(brimlet, kBrimlet, id, disabled);
}

std::string Mesh::KeyHolder(std::string_view public_key) const {
  // Members whose key is not set hold an empty one, so without this test an empty key would be
  // reported as held by one of them.
  if (public_key.empty()) return "";
  if (hub.public_key == public_key) return "the hub";
  // Should several members hold the same key, the first in this order is named: venues, then
  // quennet units, then brimlet units.
  for (std::string found :
       {holder(venues, kVenue, public_key), holder(quennet, kQuennet, public_key),
        holder(brimlet, kBrimlet, public_key)}) {
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace corvane::mesh
