// `update` and `check-update`: the latest release, installed or only looked for.
#pragma once

#include <cstdio>
#include <string>

#include "cli/command.h"

namespace corvane::cli {

extern Command updateCmd, checkUpdateCmd;

// The answer to the update prompt: the first word of one line read from `in`, leading blanks
// skipped; nothing when the line is empty or the input ended. Read problems are not reported.
std::string readAnswer(std::FILE* in);

}  // namespace corvane::cli
