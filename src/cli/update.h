// `update` and `check-update`: the latest release, installed or only looked for.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command updateCmd, checkUpdateCmd;

}  // namespace corvane::cli
