// The requests command group: list, show, approve, deny, delete. The commands that change the
// files hold the lock the API server takes too, so that neither side loses the other's write.
#include "cli/requests.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/timefmt.h"
#include "cli/apply.h"
#include "cli/member_kinds.h"
#include "cli/members.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/standby.h"
#include "config/generate.h"
#include "mesh/mesh.h"
#include "requests/approve.h"
#include "requests/store.h"
#include "wireguard/apply.h"
#include "wireguard/host.h"

namespace corvane::cli {
namespace {

using base::Fail;
using base::Result;
using base::Status;

bool listAll = false;           // --all of `requests list`
bool approveAutoApply = false;  // --auto-apply of `requests approve`
bool denyAllPending = false;    // --all-pending of `requests deny`
std::string denyFrom;           // --from
std::string denyOlderThan;      // --older-than
bool denyRemoveMember = false;  // --remove-member

// One request's fields as members of a JSON object, for an object that may carry more.
void RequestMembersJSON(base::JsonWriter& w, const requests::Request& r) {
  // Keys as in requests.yaml; what the file leaves out when empty is null. The token's digest
  // stays in the file.
  w.Key("id").String(r.id);
  w.Key("peer_type").String(r.peer_type);
  w.Key("name").String(r.name);
  w.Key("location").StringOrNull(r.location);
  w.Key("guard_type").StringOrNull(r.guard_type);
  w.Key("subnet").StringOrNull(r.subnet);
  w.Key("public_key").String(r.public_key);
  w.Key("status").String(r.status);
  w.Key("created_at").TimeOrNull(r.created_at);
  w.Key("resolved_at").TimeOrNull(r.resolved_at);
  w.Key("source_address").StringOrNull(r.source_address);
}

// One request as a JSON object: every field of requests.yaml but the token's digest.
void RequestJSON(base::JsonWriter& w, const requests::Request& r) {
  w.BeginObject();
  RequestMembersJSON(w, r);
  w.EndObject();
}

// The words shell completion offers for a request id: the ids in requests.yaml, or only those of
// pending requests; none when the file cannot be read.
std::function<std::vector<std::string>()> requestIDs(bool pending_only) {
  return [pending_only] {
    std::vector<std::string> ids;
    auto store = requests::Load(getRequestsPath());
    if (!store) return ids;
    for (const requests::Request& r : store->requests) {
      if (!pending_only || r.status == requests::kPending) ids.push_back(r.id);
    }
    return ids;
  };
}

Status runList(Command&, const std::vector<std::string>&) {
  // Saves replace the file in one rename, so reading needs no lock.
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  if (ChosenFormat() == Format::kJson) {
    base::JsonWriter w;
    w.BeginArray();
    for (const requests::Request& r : store->requests) {
      if (listAll || r.status == requests::kPending) RequestJSON(w, r);
    }
    w.EndArray();
    fmt::print("{}", w.Finish());
    return {};
  }
  base::TabWriter table;
  table.AddRow({"ID", "TYPE", "NAME", "STATUS", "PUBLIC KEY", "CREATED"});
  bool any = false;
  for (const requests::Request& r : store->requests) {
    if (!listAll && r.status != requests::kPending) continue;
    // Each value as a registrant may have sent it, shown so that none steers the terminal.
    table.AddRow({base::Printable(r.id), base::Printable(r.peer_type), base::Printable(r.name),
                  base::Printable(r.status), base::Printable(ShortKey(r.public_key)),
                  base::FormatMinutes(r.created_at)});
    any = true;
  }
  if (!any) {
    fmt::print("{}\n", listAll ? "No requests." : "No pending requests.");
    return {};
  }
  table.Print(stdout);
  return {};
}

// A value as one line: "-" when empty, in double quotes with escapes when it holds a control
// character or a bidirectional control (base::Printable).
std::string shown(std::string_view value) {
  if (value.empty()) return "-";
  return base::Printable(value);
}

// What `requests show` reports of one request: every field as stored and, while it is pending,
// whether approving it now would pass the inventory's checks. The report is gathered first and
// printed apart from that, so that each output format is fed the same record.
struct RequestReport {
  requests::Request request;
  bool pending = false;
  std::string refusal;  // pending: empty when approving now would pass, else the reason why not
  std::string subnet_refusal;  // the rule a venue's subnet breaks on its own (CheckSubnet)
};

// The report of the request `id`, from requests.yaml and the inventory as they are now; fails
// with the store's errors (an unknown id: "request %q not found").
Result<RequestReport> gatherRequestReport(const std::string& id) {
  // Both files are only read, and saves replace them in one rename: no lock is needed.
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  auto found = store->GetByID(id);
  if (!found) return Fail(found.error());
  RequestReport report{.request = **found,
                       .pending = (*found)->status == requests::kPending,
                       .refusal = {},
                       .subnet_refusal = {}};
  auto m = LoadMesh(getMeshPath());
  if (report.pending) {
    Status verdict = m ? requests::CheckApproval(*m, report.request) : Fail(m.error());
    if (!verdict) report.refusal = verdict.error().Message();
  }
  if (Status s = requests::CheckSubnet(m ? &*m : nullptr, report.request); !s) {
    report.subnet_refusal = s.error().Message();
  }
  return report;
}

// The report as aligned "Field: value" lines.
std::string formatRequestReport(const RequestReport& report) {
  const requests::Request& r = report.request;
  const std::pair<const char*, std::string> fields[] = {
      {"ID", shown(r.id)},
      {"Type", shown(r.peer_type)},
      {"Name", shown(r.name)},
      {"Location", shown(r.location)},
      {"Guard type", shown(r.guard_type)},
      {"Subnet", report.subnet_refusal.empty()
                     ? shown(r.subnet)
                     : shown(r.subnet) + " (refused: " + shown(report.subnet_refusal) + ")"},
      {"Public key", shown(r.public_key)},
      {"Status", shown(r.status)},
      {"Created", base::FormatRFC3339(r.created_at)},
      {"Resolved", r.resolved_at.IsZero() ? "-" : base::FormatRFC3339(r.resolved_at)},
  };
  std::string out;
  for (const auto& [field, value] : fields) {
    out += fmt::format("{:<13}{}\n", fmt::format("{}:", field), value);
  }
  // Known only for requests filed since the API recorded it.
  if (!r.source_address.empty())
    out += fmt::format("{:<13}{}\n", "Source:", shown(r.source_address));
  if (report.pending) {
    out += fmt::format("{:<13}{}\n", "Approval:",
                       report.refusal.empty() ? "would pass the checks"
                                              : "would be refused: " + shown(report.refusal));
  }
  return out;
}

// The report as one JSON object: the request's members, then "approvable" (whether approving
// it now would pass; null once it is resolved), "refusal" (the reason why not, else null) and
// "subnet_refusal" (the rule a venue's subnet breaks on its own, else null).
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
  w.Key("subnet_refusal").StringOrNull(report.subnet_refusal);
  w.EndObject();
  return w.Finish();
}

Status runShow(Command&, const std::vector<std::string>& args) {
  auto report = gatherRequestReport(args[0]);
  if (!report) return Fail(report.error());
  fmt::print("{}", ChosenFormat() == Format::kJson ? requestReportJSON(*report)
                                                   : formatRequestReport(*report));
  return {};
}

// The line that reports the request's member as added.
std::string addedLine(const requests::Member& member) {
  return fmt::format("{} {} added (address: {})\n", MemberKindOf(member.kind).noun,
                     base::Quote(member.name), member.address);
}

Status runApprove(Command& cmd, const std::vector<std::string>& args) {
  const std::string& id = args[0];
  mesh::Mesh m;
  std::optional<TakenApplyRequest> request;
  {
    auto lock = mesh::LockInventory(getMeshPath());
    if (!lock) return Fail(lock.error());
    // The apply below brings in what the API took in up to this read, as a manual apply would.
    if (approveAutoApply) request.emplace(getMeshPath());
    auto store = requests::Load(getRequestsPath());
    if (!store) return Fail(store.error());
    auto found = store->GetPending(id);
    if (!found) return Fail(found.error());
    const requests::Request request = **found;
    auto loaded = LoadMesh(getMeshPath());
    if (!loaded) return Fail(loaded.error());
    m = std::move(*loaded);
    // A member already there with the registrant's key was added by an approval cut short
    // between its saves: only the marking of the request is left to do.
    std::optional<mesh::Mesh> before;
    std::optional<requests::Member> member = requests::AddedBefore(m, request);
    if (!member) {
      before = m;
      auto added = requests::AddMember(m, request);
      if (!added) return Fail(added.error());
      member = *added;
    }
    // What the apply would refuse refuses the approval too, before anything is written: the
    // request stays pending rather than leave a member that no apply takes.
    if (approveAutoApply) {
      if (auto s = wireguard::CheckApply(m); !s) {
        return Fail(base::Wrap("applying config", s.error()));
      }
    }
    if (auto s = store->Approve(id); !s)
      return Fail(base::Wrap("marking request approved", s.error()));
    if (auto s = requests::SaveBoth(m, before, *store); !s) return s;
    // Said only once it is true: a failed save adds nothing.
    fmt::print("{}Request {} approved.\n", addedLine(*member), id);
  }
  if (!approveAutoApply) return {};
  // The lock is released: applying runs the WireGuard tools and touches neither file.
  auto conf = config::GenerateHubWithKey(m);
  if (!conf) return Fail(base::Wrap("generating hub config", conf.error()));
  auto pair = PairApply::Begin(getMeshPath());
  if (!pair) return Fail(base::Wrap("applying config", pair.error()));
  std::fflush(stdout);
  auto applied = pair->Apply(*conf);
  if (!applied) return Fail(base::Wrap("applying config", applied.error()));
  request->Answered();
  ReportApplied(cmd, *applied, "Hub config applied.");
  return {};
}

// The pending requests that --all-pending, --from and --older-than select.
Result<requests::Store::Selection> denySelection() {
  requests::Store::Selection which;
  if (!denyFrom.empty()) {
    which.from = base::ParseAddressOrPrefix(denyFrom);
    if (!which.from) {
      return Fail(
          fmt::format("invalid --from {}: not an IP address or CIDR range", base::Quote(denyFrom)));
    }
  }
  if (!denyOlderThan.empty()) {
    const std::optional<int64_t> age = base::ParseDuration(denyOlderThan);
    if (!age) {
      return Fail(fmt::format(
          "invalid --older-than {}: use a whole number of minutes, hours or days, such as 7d",
          base::Quote(denyOlderThan)));
    }
    which.older_than = *age;
  }
  return which;
}

// Denies one pending request, or with --all-pending every one selected. A request whose member
// an approval cut short left in the inventory is refused, or with --remove-member denied with
// the member removed: a denied request never stands beside its approved member.
Status runDeny(Command&, const std::vector<std::string>& args) {
  if (denyAllPending && !args.empty()) return Fail("--all-pending takes no request id");
  if (!denyAllPending) {
    if (!denyFrom.empty() || !denyOlderThan.empty()) {
      return Fail("--from and --older-than select among --all-pending");
    }
    if (args.size() != 1) return Fail(fmt::format("accepts 1 arg(s), received {}", args.size()));
  }
  auto which = denySelection();
  if (!which) return Fail(which.error());
  auto lock = mesh::LockInventory(getMeshPath());
  if (!lock) return Fail(lock.error());
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  std::vector<requests::Request*> denied;
  if (denyAllPending) {
    denied = store->Pending(*which, base::Now());
  } else {
    auto found = store->GetPending(args[0]);
    if (!found) return Fail(found.error());
    denied.push_back(*found);
  }
  // Without an inventory no approval can have begun.
  auto m = mesh::Load(getMeshPath());
  if (!m && m.error().Errno() != ENOENT) return Fail(m.error());
  std::optional<mesh::Mesh> before;
  std::vector<requests::Member> removed;
  for (const requests::Request* r : denied) {
    const std::optional<requests::Member> member = m ? requests::AddedBefore(*m, *r) : std::nullopt;
    if (!member) continue;
    if (!denyRemoveMember) return Fail(requests::CutShort(*r, *member));
    if (!before) before = *m;
    if (auto s = requests::RemoveMember(*m, *member); !s) return s;
    removed.push_back(*member);
  }
  store->Deny(denied);
  // Only the request file changes unless members go, and nothing when none was selected.
  if (!denied.empty()) {
    if (auto s = before ? requests::SaveBoth(*m, before, *store) : store->Save(); !s) return s;
  }
  for (const requests::Member& member : removed) {
    fmt::print("{} {} removed.\n", MemberKindOf(member.kind).noun, base::Quote(member.name));
  }
  if (denyAllPending) {
    fmt::print("{} request{} denied.\n", denied.size(), denied.size() == 1 ? "" : "s");
  } else {
    fmt::print("Request {} denied.\n", args[0]);
  }
  return {};
}

Status runDelete(Command&, const std::vector<std::string>& args) {
  auto lock = mesh::LockInventory(getMeshPath());
  if (!lock) return Fail(lock.error());
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  if (auto s = store->Delete(args[0]); !s) return s;
  if (auto s = store->Save(); !s) return s;
  fmt::print("Request {} deleted.\n", args[0]);
  return {};
}

}  // namespace

Command requestsCmd{.use = "requests", .short_desc = "Manage self-registration requests"};
Command requestsListCmd{
    .use = "list",
    .short_desc = "List registration requests",
    .run = runList,
    .flags = {{.name = "all",
               .help = "show all requests (including approved/denied)",
               .target = &listAll},
              OutputFlag({Format::kTable, Format::kJson})},
};
Command requestsShowCmd{.use = "show <id>",
                        .short_desc = "Show a registration request and whether it can be approved",
                        .args = Args::kOne,
                        .run = runShow,
                        .flags = {OutputFlag({Format::kTable, Format::kJson})},
                        .complete = requestIDs(false)};
Command requestsApproveCmd{
    .use = "approve <id>",
    .short_desc = "Approve a registration request and add peer to mesh",
    .args = Args::kOne,
    .run = runApprove,
    .flags = {{.name = "auto-apply",
               .help = "apply hub WireGuard config after approval",
               .target = &approveAutoApply}},
    .complete = requestIDs(true),
};
Command requestsDenyCmd{
    .use = "deny <id>",
    .short_desc = "Deny a registration request",
    .run = runDeny,  // one id, or none with --all-pending
    .flags = {{.name = "all-pending",
               .help = "deny every pending request (or those --from and --older-than select) "
                       "instead of one id",
               .target = &denyAllPending},
              {.name = "from",
               .help = "with --all-pending: only those whose client address lies in this CIDR",
               .target = &denyFrom},
              {.name = "older-than",
               .help = "with --all-pending: only those pending at least this long (e.g. 2d, 12h)",
               .target = &denyOlderThan},
              {.name = "remove-member",
               .help = "also remove the member that an approval cut short left in the inventory",
               .target = &denyRemoveMember}},
    .complete = requestIDs(true),
};
Command requestsDeleteCmd{.use = "delete <id>",
                          .short_desc = "Delete a registration request",
                          .args = Args::kOne,
                          .run = runDelete,
                          .complete = requestIDs(false)};

}  // namespace corvane::cli
