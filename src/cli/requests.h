// The requests command group: list, show, approve, deny, delete.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "cli/command.h"
#include "requests/store.h"

namespace corvane::cli {

extern bool requestsListAll;           // --all of `requests list`
extern bool requestsApproveAutoApply;  // --auto-apply of `requests approve`

extern Command requestsCmd, requestsListCmd, requestsShowCmd, requestsApproveCmd, requestsDenyCmd,
    requestsDeleteCmd;

// One request as a JSON object: every field of requests.yaml but the token's digest.
void RequestJSON(base::JsonWriter& w, const requests::Request& r);
// Those members alone, for an object that carries more.
void RequestMembersJSON(base::JsonWriter& w, const requests::Request& r);

// The request file: requests.yaml in the directory of the inventory path.
std::string getRequestsPath();

// The words shell completion offers for a request id: the ids in requests.yaml, or only those of
// pending requests; none when the file cannot be read.
std::function<std::vector<std::string>()> requestIDs(bool pending_only);

// What `requests show` reports of one request: every field as stored and, while it is pending,
// whether approving it now would pass the inventory's checks.
struct RequestReport {
  requests::Request request;
  bool pending = false;
  std::string refusal;  // pending: empty when approving now would pass, else the reason why not
};

// The report of the request `id`, from requests.yaml and the inventory as they are now; fails
// with the store's errors (an unknown id: "request %q not found").
base::Result<RequestReport> gatherRequestReport(const std::string& id);

// The report as aligned "Field: value" lines.
std::string formatRequestReport(const RequestReport& report);
// The report as one JSON object: the request's members, then "approvable" (whether approving
// it now would pass; null once it is resolved) and "refusal" (the reason why not, else null).
std::string requestReportJSON(const RequestReport& report);

}  // namespace corvane::cli
