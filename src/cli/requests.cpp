// The requests command group and the request-file path rule.
#include "cli/requests.h"

#include "base/path.h"
#include "cli/root.h"

namespace corvane::cli {

bool requestsListAll = false;
bool requestsApproveAutoApply = false;

std::string getRequestsPath() {
  return base::JoinPath(base::DirName(getMeshPath()), "requests.yaml");
}

Command requestsCmd{.use = "requests", .short_desc = "Manage self-registration requests"};
Command requestsListCmd{
    .use = "list",
    .short_desc = "List registration requests",
    .run = notAvailableYet,
    .flags = {{.name = "all",
               .help = "show all requests (including approved/denied)",
               .target = &requestsListAll}},
};
Command requestsApproveCmd{
    .use = "approve <id>",
    .short_desc = "Approve a registration request and add peer to mesh",
    .args = Args::kOne,
    .run = notAvailableYet,
    .flags = {{.name = "auto-apply",
               .help = "apply hub WireGuard config after approval",
               .target = &requestsApproveAutoApply}},
};
Command requestsDenyCmd{.use = "deny <id>",
                        .short_desc = "Deny a registration request",
                        .args = Args::kOne,
                        .run = notAvailableYet};
Command requestsDeleteCmd{.use = "delete <id>",
                          .short_desc = "Delete a registration request",
                          .args = Args::kOne,
                          .run = notAvailableYet};

}  // namespace corvane::cli
