// `join`: enrolling this machine as a member, keeping it current, forgetting it.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

extern Command joinCmd;

}  // namespace corvane::cli
