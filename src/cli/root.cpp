// The root command, its assembly into one tree, the path rules of the inventory and the request
// file, and the inventory lock.
#include "cli/root.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "cli/apply.h"
#include "cli/export.h"
#include "cli/hub.h"
#include "cli/invite.h"
#include "cli/join.h"
#include "cli/keygen.h"
#include "cli/members.h"
#include "cli/requests.h"
#include "cli/serve.h"
#include "cli/standby.h"
#include "cli/status.h"
#include "cli/update.h"
#include "cli/version.h"
#include "requests/store.h"

namespace corvane::cli {

std::string version = "dev";
std::string meshFile;

Command rootCmd{
    .use = "corvane",
    .short_desc = "WireGuard mesh management for dunmere's Tarnel infrastructure",
    .long_desc =
        "Corvane manages a hub-and-spoke WireGuard mesh network from a single mesh.yaml "
        "inventory file.",
    .persistent_flags = {{.name = "mesh",
                          .help = "path to mesh.yaml (default: $CORVANE_MESH or "
                                  "~/.corvane/mesh.yaml)",
                          .target = &meshFile}},
};

std::string getMeshPath() {
  if (!meshFile.empty()) return meshFile;
  const char* env = std::getenv("CORVANE_MESH");
  if (env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    fmt::print(stderr, "Error: cannot determine home directory: $HOME is not defined\n");
    std::fflush(stdout);
    std::exit(1);
  }
  return base::JoinPath(base::JoinPath(home, ".corvane"), "mesh.yaml");
}

std::string getRequestsPath() { return requests::Store::PathBeside(getMeshPath()); }

base::Result<mesh::Mesh> LoadMesh(const std::string& path) {
  auto m = mesh::Load(path);
  if (!m && m.error().Errno() == ENOENT) {
    return base::Fail(base::WithCause(
        m.error().Message() +
            " (run 'corvane hub init' to create it, or give the inventory's path with --mesh or "
            "CORVANE_MESH)",
        m.error()));
  }
  if (!m) return base::Fail(m.error());
  // An empty file reads as an inventory without a hub, which would be saved with an address
  // and port of nothing and make configurations of nothing. `hub init` fills a blank one; any
  // other file is never replaced, so the operator chooses what becomes of what it holds.
  if (!m->HasHub()) {
    if (BlankInventory(path)) return base::Fail(path + " has no hub: run corvane hub init");
    return base::Fail(path +
                      " has no hub: put its hub section back, or move the file away and run "
                      "corvane hub init");
  }
  return m;
}

bool BlankInventory(const std::string& path) {
  constexpr size_t kLimit = 4096;
  auto text = base::ReadFile(path, kLimit + 1, base::Place::kPrivateDir);
  return text && text->size() <= kLimit && base::TrimSpace(*text).empty();
}

base::Result<LockedMesh> LoadLocked(const std::string& path) {
  // No inventory, no lock: report the missing file as a plain load would, and leave no lock
  // file behind in a directory that holds no inventory.
  if (!base::Exists(path)) {
    if (auto m = LoadMesh(path); !m) return base::Fail(m.error());
  }
  auto lock = mesh::LockInventory(path);
  if (!lock) return base::Fail(lock.error());
  auto m = LoadMesh(path);
  if (!m) return base::Fail(m.error());
  return LockedMesh{std::move(*lock), std::move(*m)};
}

namespace {

void assemble() {
  hubStandbyCmd.Add({&hubStandbyTakeoverCmd, &hubStandbyReleaseCmd, &hubStandbyEndpointsCmd,
                     &hubStandbyCheckCmd});
  hubCmd.Add({&hubInitCmd, &hubSetCmd, &hubApplyCmd, &hubStatusCmd, &hubStandbyCmd});
  rootCmd.Add({&hubCmd, &applyCmd, &statusCmd, &exportCmd});
  for (MemberGroup* group : MemberGroups()) rootCmd.Add({&group->cmd});
  requestsCmd.Add({&requestsListCmd, &requestsShowCmd, &requestsApproveCmd, &requestsDenyCmd,
                   &requestsDeleteCmd});
  rootCmd.Add({&requestsCmd, &serveCmd, &keygenCmd, &versionCmd, &updateCmd, &checkUpdateCmd});
  inviteCmd.Add(
      {&inviteVenueCmd, &inviteQuennetCmd, &inviteBrimletCmd, &inviteListCmd, &inviteRevokeCmd});
  rootCmd.Add({&inviteCmd, &joinCmd});
}

}  // namespace

int Execute(int argc, char** argv) {
  assemble();
  return ExecuteTree(rootCmd, std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace corvane::cli
