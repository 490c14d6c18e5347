// The hub command group.
#include "cli/hub.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "cli/plan_formats.h"
#include "cli/requests.h"
#include "cli/root.h"
#include "cli/status_formats.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"
#include "mesh/routes.h"
#include "requests/store.h"
#include "wireguard/apply.h"
#include "wireguard/plan.h"
#include "wireguard/report.h"
#include "wireguard/status.h"

namespace corvane::cli {

std::string hubHostname;
bool hubApplyDryRun = false;

namespace {

constexpr const char* kHubKeyFile = "/etc/wireguard/hub.key";

// Writes the hub's private key as a new file readable by its owner only. An existing key file is
// never replaced: a running interface or another inventory may still use that key.
base::Status writeKeyFile(const std::string& path, const std::string& private_key) {
  auto s =
      base::WriteFileAtomic(path, private_key + "\n", {.create_mode = 0600, .exclusive = true});
  if (!s && s.error().Errno() == EEXIST) {
    return base::Fail(base::Error("private key file already exists: " + path, EEXIST));
  }
  return s;
}

// Creates the inventory with a fresh hub key pair; the private key goes to /etc/wireguard when
// that can be written, else beside the inventory.
base::Status runHubInit(Command&, const std::vector<std::string>&) {
  const std::string path = getMeshPath();
  if (base::Exists(path)) return base::Fail("mesh file already exists: " + path);
  mesh::Mesh m;
  m.hub.address = "10.10.0.1/24";
  m.hub.listen_port = 51820;
  m.hub.private_key_file = kHubKeyFile;
  m.SetPath(path);

  auto pair = keygen::Generate();
  if (!pair) return base::Fail(base::Wrap("generating keypair", pair.error()));

  const std::string inventory_dir = base::DirName(path);
  if (!base::MkdirAll(base::DirName(m.hub.private_key_file), 0700)) {
    m.hub.private_key_file = base::JoinPath(inventory_dir, "hub.key");
  }
  auto written = writeKeyFile(m.hub.private_key_file, pair->private_key);
  if (!written && written.error().Errno() == EEXIST) return written;
  if (!written) {
    if (auto s = base::MkdirAll(inventory_dir, 0700); !s) {
      return base::Fail(base::Wrap("creating key directory", s.error()));
    }
    m.hub.private_key_file = base::JoinPath(inventory_dir, "hub.key");
    written = writeKeyFile(m.hub.private_key_file, pair->private_key);
    if (!written && written.error().Errno() == EEXIST) return written;
    if (!written) return base::Fail(base::Wrap("writing private key", written.error()));
  }

  m.hub.public_key = pair->public_key;
  if (!hubHostname.empty()) m.hub.endpoint_hostname = hubHostname;

  // The save runs under the inventory lock, and only if no other `hub init` saved first.
  if (auto s = base::MkdirAll(inventory_dir, 0755); !s) {
    return base::Fail(base::Wrap("saving mesh", base::Wrap("creating directory", s.error())));
  }
  auto lock = mesh::LockInventory(path);
  if (!lock) return base::Fail(base::Wrap("saving mesh", lock.error()));
  if (base::Exists(path)) return base::Fail("mesh file already exists: " + path);
  if (auto s = m.SaveTo(path); !s) return base::Fail(base::Wrap("saving mesh", s.error()));

  fmt::print("Hub initialized:\n");
  fmt::print("  Mesh file: {}\n", path);
  fmt::print("  Private key: {}\n", m.hub.private_key_file);
  fmt::print("  Public key: {}\n", m.hub.public_key);
  if (!hubHostname.empty()) fmt::print("  Hostname: {}\n", hubHostname);
  fmt::print("\nSet the hub's public IP with:\n");
  fmt::print("  Edit mesh.yaml and set hub.endpoint to the server's public IP\n");
  if (hubHostname.empty()) fmt::print("  Or set hub.endpoint_hostname for DNS-based endpoint\n");
  return {};
}

// Regenerates the hub configuration with the real private key and applies it to wg0; the tools'
// own output reaches the terminal before the confirmation. With --dry-run it prints what the
// apply would change instead, and changes nothing. An inventory whose routes clash is refused
// (dry run or not) before anything is written or run: wg0 would silently route a member's LAN
// elsewhere.
base::Status runHubApply(Command&, const std::vector<std::string>&) {
  if (!hubApplyDryRun && ChosenFormat() != Format::kTable) {
    return base::Fail(fmt::format("--output {} needs --dry-run", FormatName(ChosenFormat())));
  }
  auto m = mesh::Load(getMeshPath());
  if (!m) return base::Fail(m.error());
  if (auto s = mesh::CheckPlan(*m); !s) return s;
  auto conf = config::GenerateHubWithKey(*m);
  if (!conf) return base::Fail(conf.error());
  if (hubApplyDryRun) {
    auto plan = wireguard::PlanApply(*m, *conf);
    if (!plan) return base::Fail(plan.error());
    fmt::print("{}", ChosenFormat() == Format::kJson ? PlanJSON(*plan) : PlanText(*plan));
    return {};
  }
  if (auto s = wireguard::Apply(*conf); !s) return s;
  fmt::print("Hub config applied successfully.\n");
  return {};
}

// The pending requests beside the inventory, for the metrics.
base::Result<size_t> pendingRequests() {
  auto store = requests::Load(getRequestsPath());
  if (!store) return base::Fail(store.error());
  size_t n = 0;
  for (const requests::Request& r : store->requests) n += r.status == requests::kPending;
  return n;
}

// Prints the live peers of wg0, matched against the inventory: the table from `wg show wg0`,
// JSON and metrics from its exact dump.
base::Status runHubStatus(Command&, const std::vector<std::string>&) {
  auto m = mesh::Load(getMeshPath());
  if (!m) return base::Fail(m.error());
  const Format format = ChosenFormat();
  if (format == Format::kTable) {
    auto peers = wireguard::Status(*m);
    if (!peers) return base::Fail(peers.error());
    fmt::print("{}", wireguard::FormatStatus(*peers));
    return {};
  }
  auto peers = wireguard::Report(*m);
  if (!peers) return base::Fail(peers.error());
  const int64_t now = base::Now().unix;
  if (format == Format::kJson) {
    fmt::print("{}", StatusJSON(*peers, now));
    return {};
  }
  auto pending = pendingRequests();
  if (!pending) return base::Fail(pending.error());
  fmt::print("{}", StatusMetrics(*peers, *m, *pending, now));
  return {};
}

}  // namespace

Command hubCmd{.use = "hub", .short_desc = "Hub management commands"};
Command hubInitCmd{
    .use = "init",
    .short_desc = "Generate hub keypair and create initial mesh.yaml",
    .run = runHubInit,
    .flags = {{.name = "hostname",
               .help = "DNS hostname for the hub endpoint (e.g. hub.example.com)",
               .target = &hubHostname}},
};
Command hubApplyCmd{
    .use = "apply",
    .short_desc = "Generate wg0.conf from mesh.yaml and apply",
    .run = runHubApply,
    .flags = {{.name = "dry-run",
               .help = "print what the apply would change, and change nothing",
               .target = &hubApplyDryRun},
              OutputFlag({Format::kTable, Format::kJson}, "output format of --dry-run")},
};
Command hubStatusCmd{.use = "status",
                     .short_desc = "Show all peers with handshake and transfer info",
                     .run = runHubStatus,
                     .flags = {OutputFlag({Format::kTable, Format::kJson, Format::kPrometheus})}};

}  // namespace corvane::cli
