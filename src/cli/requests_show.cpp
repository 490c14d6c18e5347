// `requests show`: one request with every field as stored, and for a pending one whether an
// approval now would pass. The report is gathered first and printed apart from that, so that
// other output formats can be fed the same record.
#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "cli/requests.h"
#include "cli/root.h"
#include "mesh/mesh.h"
#include "requests/approve.h"

namespace corvane::cli {

namespace {

using base::Fail;
using base::Result;
using base::Status;

// A value as one line: "-" when empty, in double quotes with escapes when it holds a control
// character (possible only in a file edited by hand).
std::string shown(std::string_view value) {
  if (value.empty()) return "-";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return base::Quote(value);
  }
  return std::string(value);
}

Status runShow(Command&, const std::vector<std::string>& args) {
  auto report = gatherRequestReport(args[0]);
  if (!report) return Fail(report.error());
  fmt::print("{}", ChosenFormat() == Format::kJson ? requestReportJSON(*report)
                                                   : formatRequestReport(*report));
  return {};
}

}  // namespace

Result<RequestReport> gatherRequestReport(const std::string& id) {
  // Both files are only read, and saves replace them in one rename: no lock is needed.
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  auto found = store->GetByID(id);
  if (!found) return Fail(found.error());
  RequestReport report{
      .request = **found, .pending = (*found)->status == requests::kPending, .refusal = {}};
  if (report.pending) {
    auto m = mesh::Load(getMeshPath());
    Status verdict = m ? requests::CheckApproval(*m, report.request) : Fail(m.error());
    if (!verdict) report.refusal = verdict.error().Message();
  }
  return report;
}

std::string formatRequestReport(const RequestReport& report) {
  const requests::Request& r = report.request;
  const std::pair<const char*, std::string> fields[] = {
      {"ID", shown(r.id)},
      {"Type", shown(r.peer_type)},
      {"Name", shown(r.name)},
      {"Location", shown(r.location)},
      {"Guard type", shown(r.guard_type)},
      {"Subnet", shown(r.subnet)},
      {"Public key", shown(r.public_key)},
      {"Status", shown(r.status)},
      {"Created", base::FormatRFC3339(r.created_at)},
      {"Resolved", r.resolved_at.IsZero() ? "-" : base::FormatRFC3339(r.resolved_at)},
  };
  std::string out;
  for (const auto& [field, value] : fields) {
    out += fmt::format("{:<13}{}\n", fmt::format("{}:", field), value);
  }
  if (report.pending) {
    out += fmt::format("{:<13}{}\n", "Approval:",
                       report.refusal.empty() ? "would pass the checks"
                                              : "would be refused: " + shown(report.refusal));
  }
  return out;
}

std::string requestReportJSON(const RequestReport& report) {
  base::JsonWriter w;
  w.BeginObject();
  RequestMembersJSON(w, report.request);
  if (report.pending) {
    w.Key("approvable").Bool(report.refusal.empty());
    w.Key("refusal").StringOrNull(report.refusal);
  } else {
    w.Key("approvable").Null();
    w.Key("refusal").Null();
  }
  w.EndObject();
  return w.Finish();
}

Command requestsShowCmd{.use = "show <id>",
                        .short_desc = "Show a registration request and whether it can be approved",
                        .args = Args::kOne,
                        .run = runShow,
                        .flags = {OutputFlag({Format::kTable, Format::kJson})},
                        .complete = requestIDs(false)};

}  // namespace corvane::cli
