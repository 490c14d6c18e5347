// The hub command group: init, apply, status.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

// The value of --hostname of `hub init`.
extern std::string hubHostname;

extern Command hubCmd, hubInitCmd, hubApplyCmd, hubStatusCmd;

}  // namespace corvane::cli
