// The parser's own commands: `completion bash|zsh|fish` (and the hidden `__complete` its scripts
// ask), here, and `help [command]` (help.cpp).
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

// Adds `help` and `completion` under the root, once.
void AttachDefaultCommands(Command& root);

// Completion scripts for the tree under `root`.
std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);

}  // namespace corvane::cli
