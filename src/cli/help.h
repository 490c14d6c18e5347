// `help [command]`: the help of the command that the words name.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

// Adds `help` under the root (completion.h's AttachDefaultCommands calls it).
void AttachHelp(Command& root);

}  // namespace corvane::cli
