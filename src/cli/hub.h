// The hub command group: init, apply, status.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

// The value of --hostname of `hub init`.
extern std::string hubHostname;
// --dry-run of `hub apply` and `apply`.
extern bool hubApplyDryRun;

extern Command hubCmd, hubInitCmd, hubApplyCmd, hubStatusCmd;

}  // namespace corvane::cli
