// The requests command group and the request-file path rule. The commands that change the
// files hold the lock the API server takes too, so that neither side loses the other's write.
#include "cli/requests.h"

#include <fmt/format.h>

#include <ctime>

#include "base/path.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/members.h"
#include "cli/root.h"
#include "config/generate.h"
#include "mesh/mesh.h"
#include "requests/store.h"
#include "wireguard/apply.h"

namespace corvane::cli {

bool requestsListAll = false;
bool requestsApproveAutoApply = false;

std::string getRequestsPath() {
  return base::JoinPath(base::DirName(getMeshPath()), "requests.yaml");
}

namespace {

using base::Fail;
using base::Result;
using base::Status;

// "2026-02-11 16:49" in the offset the time was stored with, not the viewer's zone.
std::string createdText(const base::Time& t) {
  std::time_t wall = static_cast<std::time_t>(t.unix + t.offset);
  std::tm tm{};
  gmtime_r(&wall, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

Result<base::FileLock> lockFiles() { return requests::LockFiles(getMeshPath()); }

Status runList(Command&, const std::vector<std::string>&) {
  // Saves replace the file in one rename, so reading needs no lock.
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  base::TabWriter table;
  table.AddRow({"ID", "TYPE", "NAME", "STATUS", "PUBLIC KEY", "CREATED"});
  bool any = false;
  for (const requests::Request& r : store->requests) {
    if (!requestsListAll && r.status != requests::kPending) continue;
    table.AddRow(
        {r.id, r.peer_type, r.name, r.status, shortKey(r.public_key), createdText(r.created_at)});
    any = true;
  }
  if (!any) {
    fmt::print("{}\n", requestsListAll ? "No requests." : "No pending requests.");
    return {};
  }
  table.Print(stdout);
  return {};
}

// Adds the request's member to the inventory with the registrant's public key and returns the
// line that reports it.
Result<std::string> addMember(mesh::Mesh& m, const requests::Request& r) {
  if (r.peer_type == "venue") {
    auto v = m.AddVenue(r.name, r.location, r.guard_type, r.subnet);
    if (!v) return Fail(base::Wrap("adding venue to mesh", v.error()));
    (*v)->public_key = r.public_key;
    return fmt::format("Venue {} added (address: {})\n", base::Quote((*v)->name), (*v)->address);
  }
  if (r.peer_type == "quennet") {
    auto q = m.AddQuennet(r.name);
    if (!q) return Fail(base::Wrap("adding quennet to mesh", q.error()));
    (*q)->public_key = r.public_key;
    return fmt::format("Quennet {} added (address: {})\n", base::Quote((*q)->id), (*q)->address);
  }
  if (r.peer_type == "brimlet") {
    auto b = m.AddBrimlet(r.name);
    if (!b) return Fail(base::Wrap("adding brimlet to mesh", b.error()));
    (*b)->public_key = r.public_key;
    return fmt::format("Tarnel Brimlet {} added (address: {})\n", base::Quote((*b)->id),
                       (*b)->address);
  }
  return Fail(fmt::format("unknown peer type: {}", r.peer_type));
}

Status runApprove(Command&, const std::vector<std::string>& args) {
  const std::string& id = args[0];
  mesh::Mesh m;
  {
    auto lock = lockFiles();
    if (!lock) return Fail(lock.error());
    auto store = requests::Load(getRequestsPath());
    if (!store) return Fail(store.error());
    auto found = store->GetByID(id);
    if (!found) return Fail(found.error());
    const requests::Request request = **found;
    if (request.status != requests::kPending) {
      return Fail(fmt::format("request {} is {}, not pending", base::Quote(id), request.status));
    }
    auto loaded = mesh::Load(getMeshPath());
    if (!loaded) return Fail(loaded.error());
    m = std::move(*loaded);
    auto line = addMember(m, request);
    if (!line) return Fail(line.error());
    fmt::print("{}", *line);
    std::fflush(stdout);
    if (auto s = m.Save(); !s) return Fail(base::Wrap("saving mesh", s.error()));
    if (auto s = store->Approve(id); !s)
      return Fail(base::Wrap("marking request approved", s.error()));
    if (auto s = store->Save(); !s) return Fail(base::Wrap("saving requests", s.error()));
    fmt::print("Request {} approved.\n", id);
  }
  if (!requestsApproveAutoApply) return {};
  // The lock is released: applying runs the WireGuard tools and touches neither file.
  auto conf = config::GenerateHubWithKey(m);
  if (!conf) return Fail(base::Wrap("generating hub config", conf.error()));
  std::fflush(stdout);
  if (auto s = wireguard::Apply(*conf); !s) return Fail(base::Wrap("applying config", s.error()));
  fmt::print("Hub config applied.\n");
  return {};
}

Status runDeny(Command&, const std::vector<std::string>& args) {
  auto lock = lockFiles();
  if (!lock) return Fail(lock.error());
  auto store = requests::Load(getRequestsPath());
  if (!store) return Fail(store.error());
  if (auto r = store->Deny(args[0]); !r) return Fail(r.error());
  if (auto s = store->Save(); !s) return s;
  fmt::print("Request {} denied.\n", args[0]);
  return {};
}

Status runDelete(Command&, const std::vector<std::string>& args) {
  auto lock = lockFiles();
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
               .target = &requestsListAll}},
};
Command requestsApproveCmd{
    .use = "approve <id>",
    .short_desc = "Approve a registration request and add peer to mesh",
    .args = Args::kOne,
    .run = runApprove,
    .flags = {{.name = "auto-apply",
               .help = "apply hub WireGuard config after approval",
               .target = &requestsApproveAutoApply}},
};
Command requestsDenyCmd{.use = "deny <id>",
                        .short_desc = "Deny a registration request",
                        .args = Args::kOne,
                        .run = runDeny};
Command requestsDeleteCmd{.use = "delete <id>",
                          .short_desc = "Delete a registration request",
                          .args = Args::kOne,
                          .run = runDelete};

}  // namespace corvane::cli
