// The hub command group: `hub init` here; `hub apply` and `hub status` are the commands of
// apply.cpp and status.cpp.
#include "cli/hub.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "cli/root.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"

namespace corvane::cli {

namespace {

std::string hubHostname;  // --hostname of `hub init`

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

}  // namespace corvane::cli
