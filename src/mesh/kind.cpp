// The kinds of member: their names, and each kind's list and key reached through one switch.
#include "mesh/kind.h"

#include <type_traits>

namespace corvane::mesh {
namespace {

constexpr Kind kKinds[] = {Kind::kVenue, Kind::kQuennet, Kind::kBrimlet};

// Calls `f` with the list of `kind`'s records in `m`.
template <typename M, typename F>
decltype(auto) withList(M& m, Kind kind, F&& f) {
  switch (kind) {
    case Kind::kVenue:
      return f(m.venues);
    case Kind::kQuennet:
      return f(m.quennet);
    case Kind::kBrimlet:
      break;
  }
  return f(m.brimlet);
}

// The field a record is found by: a venue's name, a unit's id.
template <typename R>
auto& keyOf(R& r) {
  if constexpr (std::is_same_v<std::remove_const_t<R>, Venue>) {
    return r.name;
  } else {
    return r.id;
  }
}

template <typename S, typename M>
MemberFields<S> fieldsOf(M& m, MemberRef member) {
  return withList(m, member.kind, [&](auto& list) {
    auto& r = list[member.index];
    return MemberFields<S>{keyOf(r), r.address, r.public_key};
  });
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kVenue:
      return "venue";
    case Kind::kQuennet:
      return "quennet";
    case Kind::kBrimlet:
      return "brimlet";
  }
  return "";
}

std::optional<Kind> ParseKind(std::string_view name) {
  for (Kind kind : kKinds) {
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::vector<MemberRef> Members(const Mesh& m) {
  std::vector<MemberRef> out;
  out.reserve(m.venues.size() + m.quennet.size() + m.brimlet.size());
  for (Kind kind : kKinds) {
    const size_t n = withList(m, kind, [](const auto& list) { return list.size(); });
    for (size_t i = 0; i < n; ++i) out.push_back({kind, i});
  }
  return out;
}

std::optional<MemberRef> FindMember(const Mesh& m, Kind kind, std::string_view key) {
  return withList(m, kind, [&](const auto& list) -> std::optional<MemberRef> {
    for (size_t i = 0; i < list.size(); ++i) {
      if (keyOf(list[i]) == key) return MemberRef{kind, i};
    }
    return std::nullopt;
  });
}

base::Result<MemberRef> GetMember(const Mesh& m, Kind kind, const std::string& key) {
  if (auto found = FindMember(m, kind, key)) return *found;
  // The kind's own lookup words the refusal.
  switch (kind) {
    case Kind::kVenue:
      return base::Fail(m.GetVenue(key).error());
    case Kind::kQuennet:
      return base::Fail(m.GetQuennet(key).error());
    case Kind::kBrimlet:
      break;
  }
  return base::Fail(m.GetBrimlet(key).error());
}

const std::string* LANOf(const Mesh& m, MemberRef member) {
  switch (member.kind) {
    case Kind::kVenue:
      return &m.venues[member.index].lan;
    case Kind::kQuennet:
      return &m.quennet[member.index].lan;
    case Kind::kBrimlet:
      break;
  }
  return nullptr;
}

MemberFields<std::string> Fields(Mesh& m, MemberRef member) {
  return fieldsOf<std::string>(m, member);
}

MemberFields<const std::string> Fields(const Mesh& m, MemberRef member) {
  return fieldsOf<const std::string>(m, member);
}

bool Disabled(const Mesh& m, MemberRef member) {
  return withList(m, member.kind, [&](const auto& list) { return list[member.index].disabled; });
}

}  // namespace corvane::mesh
