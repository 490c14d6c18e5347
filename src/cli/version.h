// `version`: the program's version.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command versionCmd;

}  // namespace corvane::cli
