// The hub command group: init and set, beside the apply, status and standby commands of apply.h,
// status.h and standby.h.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command hubCmd, hubInitCmd, hubSetCmd;

}  // namespace corvane::cli
