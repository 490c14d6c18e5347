// One problem of an inventory, as the route checks (mesh/routes.h) and the field rules
// (mesh/rules.h) find them: the record and field at fault, and why.
#pragma once

#include <optional>
#include <string>

#include "mesh/kind.h"

namespace corvane::mesh {

// One problem of an inventory.
struct Problem {
  std::optional<MemberRef> member;  // the member at fault; nullopt for the hub
  std::string name;                 // its name or id ("" for the hub)
  std::string field;                // the field at fault, as mesh.yaml names it: "lan"
  std::string reason;               // "LAN 10.0.1.0/24 overlaps the LAN of venue "a" (10.0.1.0/24)"

  bool operator==(const Problem&) const = default;
};

// `venue "b": LAN 10.0.1.0/24 overlaps ...`, or `hub: endpoint "..." ...` for the hub.
std::string Describe(const Problem& problem);

}  // namespace corvane::mesh
