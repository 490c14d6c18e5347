// How a problem of an inventory is told.
#include "mesh/problem.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace corvane::mesh {

std::string Describe(const Problem& problem) {
  if (!problem.member) return "hub: " + problem.reason;
  return fmt::format("{} {}: {}", KindName(problem.member->kind), base::Quote(problem.name),
                     problem.reason);
}

}  // namespace corvane::mesh
