// The rules every field of an inventory keeps before any configuration text is made from it:
// mesh.yaml is edited by hand too, and wg-quick runs the commands a configuration holds, so a
// value that no command would have stored must never reach a text. One table holds what each
// field may hold on its own (rules.cpp); the checks across members (routes that overlap, a key,
// name or tunnel address held twice) come on top.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"
#include "mesh/problem.h"

namespace corvane::mesh {

// The problems of each field on its own, as the table of rules finds them: the hub's first, then
// the members' in the order of the inventory, each record's in the order of its fields.
std::vector<Problem> FieldProblems(const Mesh& m);
// Those of the hub's fields and of `member`'s: what that member's configuration is made of.
std::vector<Problem> FieldProblems(const Mesh& m, MemberRef member);
// Those of `member`'s own fields only.
std::vector<Problem> MemberProblems(const Mesh& m, MemberRef member);

// The problems across members, each the later member's: the overlaps of CheckRoutes
// (mesh/routes.h), a tunnel address that is the hub's, a name or id that its kind lists twice,
// and a public key that the hub or an earlier member holds, which would hand that one's ranges
// to this member.
std::vector<Problem> SharedProblems(const Mesh& m);

// FieldProblems and SharedProblems together, in the order of the records.
std::vector<Problem> InventoryProblems(const Mesh& m);

// Nothing when `problems` is empty; otherwise an error listing every problem, one line each
// below "the inventory has problems:".
base::Status Refusal(const std::vector<Problem>& problems);

// Refusal of InventoryProblems: what apply calls before it writes or runs anything.
base::Status CheckInventory(const Mesh& m);

// Refuses a public key that the hub or a member of `m` already holds: "public key ... is
// already used by venue "a"" (or "by the hub").
base::Status CheckKeyFree(const Mesh& m, std::string_view public_key);

}  // namespace corvane::mesh
