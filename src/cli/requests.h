// The requests command group: list, approve, deny, delete.
#pragma once

#include <string>

#include "base/json_writer.h"
#include "cli/command.h"
#include "requests/store.h"

namespace corvane::cli {

extern bool requestsListAll;           // --all of `requests list`
extern bool requestsApproveAutoApply;  // --auto-apply of `requests approve`

extern Command requestsCmd, requestsListCmd, requestsApproveCmd, requestsDenyCmd, requestsDeleteCmd;

// One request as a JSON object: every field of requests.yaml but the token's digest.
void RequestJSON(base::JsonWriter& w, const requests::Request& r);

// The request file: requests.yaml in the directory of the inventory path.
std::string getRequestsPath();

}  // namespace corvane::cli
