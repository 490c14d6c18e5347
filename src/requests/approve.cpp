// Adding a request's member to the inventory.
#include "requests/approve.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "mesh/routes.h"
#include "mesh/rules.h"

namespace corvane::requests {

using base::Fail;
using base::Result;
using base::Status;
using mesh::Kind;

namespace {

// Adds the request's member through its kind's add operation: a venue takes the request's
// location, guard type and subnet, a unit only its id.
Status add(mesh::Mesh& m, Kind kind, const Request& r, mesh::LANScope scope) {
  const auto done = [](auto added) -> Status {
    if (!added) return Fail(added.error());
    return {};
  };
  switch (kind) {
    case Kind::kVenue:
      return done(m.AddVenue(r.name, r.location, r.guard_type, r.subnet, scope));
    case Kind::kQuennet:
      return done(m.AddQuennet(r.name));
    case Kind::kBrimlet:
      break;
  }
  return done(m.AddBrimlet(r.name));
}

Member memberOf(const mesh::Mesh& m, mesh::MemberRef ref) {
  const auto fields = mesh::Fields(m, ref);
  return Member{ref.kind, fields.key, fields.address};
}

}  // namespace

Result<Member> AddMember(mesh::Mesh& m, const Request& r, mesh::LANScope scope) {
  const std::optional<Kind> kind = mesh::ParseKind(r.peer_type);
  if (!kind) return Fail(fmt::format("unknown peer type: {}", r.peer_type));
  const std::string adding = fmt::format("adding {} to mesh", r.peer_type);
  if (Status s = mesh::CheckKeyFree(m, r.public_key); !s) {
    return Fail(base::Wrap(adding, s.error()));
  }
  if (Status s = add(m, *kind, r, scope); !s) {
    // A request's member cannot be given another LAN or id here, as the command line's hint
    // would have it: the operator can only free the range or refuse the request.
    base::Error cause = s.error();
    std::string_view hint = mesh::SlotHint(*kind);
    if (std::string_view message = cause.Message(); message.ends_with(hint)) {
      message.remove_suffix(hint.size());
      cause = base::Error(fmt::format("{}; free that range first, or deny the request", message));
    }
    return Fail(base::Wrap(adding, std::move(cause)));
  }
  // The add refuses a name or id its kind already has: the one found is the one just added.
  const mesh::MemberRef ref = *mesh::FindMember(m, *kind, r.name);
  mesh::Fields(m, ref).public_key = r.public_key;
  // The new record keeps the inventory's rules, so that a request edited by hand cannot make
  // every later apply refuse; a request without a key yet (an invitation's) is checked without.
  for (const mesh::Problem& p : mesh::MemberProblems(m, ref)) {
    if (p.field == "public_key" && r.public_key.empty()) continue;
    (void)RemoveMember(m, memberOf(m, ref));
    return Fail(base::Wrap(adding, base::Error(p.reason)));
  }
  return memberOf(m, ref);
}

std::optional<Member> AddedBefore(const mesh::Mesh& m, const Request& r) {
  const std::optional<Kind> kind = mesh::ParseKind(r.peer_type);
  if (!kind) return std::nullopt;
  const std::optional<mesh::MemberRef> ref = mesh::FindMember(m, *kind, r.name);
  if (!ref || mesh::Fields(m, *ref).public_key != r.public_key) return std::nullopt;
  return memberOf(m, *ref);
}

base::Status CheckApproval(const mesh::Mesh& m, const Request& r, mesh::LANScope scope) {
  if (AddedBefore(m, r)) return {};
  mesh::Mesh copy = m;
  if (auto added = AddMember(copy, r, scope); !added) return Fail(added.error());
  return {};
}

Status RemoveMember(mesh::Mesh& m, const Member& member) {
  switch (member.kind) {
    case Kind::kVenue:
      return m.RemoveVenue(member.name);
    case Kind::kQuennet:
      return m.RemoveQuennet(member.name);
    case Kind::kBrimlet:
      break;
  }
  return m.RemoveBrimlet(member.name);
}

base::Error CutShort(const Request& r, const Member& member) {
  return base::Error(fmt::format(
      "request {} was cut short while being approved: {} {} is in the inventory; deny with "
      "--remove-member to remove it too, or approve the request to complete it",
      base::Quote(r.id), mesh::KindName(member.kind), base::Quote(member.name)));
}

Status SaveBoth(mesh::Mesh& m, const std::optional<mesh::Mesh>& before, const Store& store) {
  if (before) {
    if (auto s = m.Save(); !s) return Fail(base::Wrap("saving mesh", s.error()));
  }
  auto saved = store.Save();
  if (saved) return saved;
  base::Error failed = base::Wrap("saving requests", saved.error());
  if (!before) return Fail(failed);
  mesh::Mesh restore = *before;
  if (auto undone = restore.Save(); !undone) {
    return Fail(base::WithCause(fmt::format("{}; mesh.yaml could not be put back: {}",
                                            failed.Message(), undone.error().Message()),
                                failed));
  }
  return Fail(failed);
}

base::Status CheckSubnet(const mesh::Mesh* m, const Request& r) {
  if (r.peer_type != mesh::KindName(Kind::kVenue) || r.subnet.empty()) return {};
  mesh::LANScope scope = mesh::LANScope::kRegistrant;
  if (m != nullptr && r.status == kApproved) {
    if (auto venue = mesh::FindMember(*m, Kind::kVenue, r.name);
        venue && m->venues[venue->index].lan == r.subnet) {
      scope = mesh::StoredScope(*m, *venue);
    }
  }
  return mesh::CheckLANForm(r.subnet, scope);
}

}  // namespace corvane::requests
