// Adding a request's member to the inventory.
#include "requests/approve.h"

#include <fmt/format.h>

namespace corvane::requests {

using base::Fail;
using base::Result;

// The peer type is matched exactly, and each branch adds first and sets the key afterwards through
// the pointer the add returned. A refused add therefore returns before any key is written, and the
// returned Member is read from the stored entry, not from the request.
Result<Member> AddMember(mesh::Mesh& m, const Request& r) {
  if (r.peer_type == "venue") {
    auto v = m.AddVenue(r.name, r.location, r.guard_type, r.subnet);
    if (!v) return Fail(base::Wrap("adding venue to mesh", v.error()));
    (*v)->public_key = r.public_key;
    return Member{r.peer_type, (*v)->name, (*v)->address};
  }
  if (r.peer_type == "quennet") {
    auto q = m.AddQuennet(r.name);
    if (!q) return Fail(base::Wrap("adding quennet to mesh", q.error()));
    (*q)->public_key = r.public_key;
    return Member{r.peer_type, (*q)->id, (*q)->address};
  }
  if (r.peer_type == "brimlet") {
    auto b = m.AddBrimlet(r.name);
    if (!b) return Fail(base::Wrap("adding brimlet to mesh", b.error()));
    (*b)->public_key = r.public_key;
    return Member{r.peer_type, (*b)->id, (*b)->address};
  }
  return Fail(fmt::format("unknown peer type: {}", r.peer_type));
}

// A match needs both the name and the key. A member of the same name with another key gives
// nullopt, so CheckApproval goes on to try the add.
std::optional<Member> AddedBefore(const mesh::Mesh& m, const Request& r) {
  if (r.peer_type == "venue") {
    if (auto v = m.GetVenue(r.name); v && (*v)->public_key == r.public_key)
      return Member{r.peer_type, (*v)->name, (*v)->address};
  } else if (r.peer_type == "quennet") {
    if (auto q = m.GetQuennet(r.name); q && (*q)->public_key == r.public_key)
      return Member{r.peer_type, (*q)->id, (*q)->address};
  } else if (r.peer_type == "brimlet") {
    if (auto b = m.GetBrimlet(r.name); b && (*b)->public_key == r.public_key)
      return Member{r.peer_type, (*b)->id, (*b)->address};
  }
  return std::nullopt;
}

base::Status CheckApproval(const mesh::Mesh& m, const Request& r) {
  // Asked before the trial add, so a member already present with this key passes without being
  // added a second time.
  if (AddedBefore(m, r)) return {};
  mesh::Mesh copy = m;
  // Only the error matters here; the added member goes away with the copy.
  if (auto added = AddMember(copy, r); !added) return Fail(added.error());
  return {};
}

}  // namespace corvane::requests
