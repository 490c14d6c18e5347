// The top-level commands: apply, status, export, keygen, version, update, check-update.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command applyCmd, statusCmd, exportCmd, keygenCmd, versionCmd, updateCmd, checkUpdateCmd;

}  // namespace corvane::cli
