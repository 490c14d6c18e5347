// `keygen`: a new WireGuard key pair, printed.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command keygenCmd;

}  // namespace corvane::cli
