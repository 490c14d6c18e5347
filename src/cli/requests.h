// The requests command group: list, show, approve, deny, delete.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command requestsCmd, requestsListCmd, requestsShowCmd, requestsApproveCmd, requestsDenyCmd,
    requestsDeleteCmd;

}  // namespace corvane::cli
