// The hub command group.
#include "cli/hub.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "cli/root.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"
#include "wireguard/apply.h"
#include "wireguard/status.h"

namespace corvane::cli {

std::string hubHostname;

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
// own output reaches the terminal before the confirmation.
base::Status runHubApply(Command&, const std::vector<std::string>&) {
  auto m = mesh::Load(getMeshPath());
  if (!m) return base::Fail(m.error());
  auto conf = config::GenerateHubWithKey(*m);
  if (!conf) return base::Fail(conf.error());
  if (auto s = wireguard::Apply(*conf); !s) return s;
  fmt::print("Hub config applied successfully.\n");
  return {};
}

// Prints the live peer table of wg0, matched against the inventory.
base::Status runHubStatus(Command&, const std::vector<std::string>&) {
  auto m = mesh::Load(getMeshPath());
  if (!m) return base::Fail(m.error());
  auto peers = wireguard::Status(*m);
  if (!peers) return base::Fail(peers.error());
  fmt::print("{}", wireguard::FormatStatus(*peers));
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
    .use = "apply", .short_desc = "Generate wg0.conf from mesh.yaml and apply", .run = runHubApply};
Command hubStatusCmd{.use = "status",
                     .short_desc = "Show all peers with handshake and transfer info",
                     .run = runHubStatus};

}  // namespace corvane::cli
