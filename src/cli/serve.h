// The serve command: the self-registration API server.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command serveCmd;

}  // namespace corvane::cli
