// `apply` and `hub apply`: the hub configuration applied to wg0, or with --dry-run what the
// apply would change, in words or as a JSON object.
#pragma once

#include <string>

#include "cli/command.h"
#include "wireguard/plan.h"

namespace corvane::cli {

// The top-level shortcut and the hub group's command: the same handler and flags.
extern Command applyCmd, hubApplyCmd;

std::string PlanText(const wireguard::ApplyPlan& plan);
std::string PlanJSON(const wireguard::ApplyPlan& plan);

}  // namespace corvane::cli
