// The hub command group: init, set, and the apply and status commands of apply.h and status.h.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command hubCmd, hubInitCmd, hubSetCmd;

}  // namespace corvane::cli
