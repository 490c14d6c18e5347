// The requests command group: list, approve, deny, delete.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

extern bool requestsListAll;           // --all of `requests list`
extern bool requestsApproveAutoApply;  // --auto-apply of `requests approve`

extern Command requestsCmd, requestsListCmd, requestsApproveCmd, requestsDenyCmd, requestsDeleteCmd;

// The request file: requests.yaml in the directory of the inventory path.
std::string getRequestsPath();

}  // namespace corvane::cli
