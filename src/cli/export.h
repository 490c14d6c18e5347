// `export`: the hub configuration on the standard output.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command exportCmd;

}  // namespace corvane::cli
