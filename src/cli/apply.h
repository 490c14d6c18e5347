// `apply` and `hub apply`: the hub configuration applied to wg0, or with --dry-run what the
// apply would change, in words or as a JSON object.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "wireguard/apply.h"
#include "wireguard/plan.h"

namespace corvane::cli {

// The top-level shortcut and the hub group's command: the same handler and flags.
extern Command applyCmd, hubApplyCmd;

std::string PlanText(const wireguard::ApplyPlan& plan);
std::string PlanJSON(const wireguard::ApplyPlan& plan);

// The exit status of an apply that changed wg0 but left some of the configuration for the
// operator, which it prints.
inline constexpr int kExitApplyUnfinished = 2;

// Reports an apply of wg0 that succeeded: `done` when it left nothing, else what wg0 could not
// take in place and what to do about it, with kExitApplyUnfinished for `cmd`.
void ReportApplied(Command& cmd, const wireguard::ApplyOutcome& outcome, std::string_view done);

}  // namespace corvane::cli
