// The hub command group: `hub init` and `hub set` here; `hub apply`, `hub status` and `hub
// standby` are the commands of apply.cpp, status.cpp and standby.cpp.
#include "cli/hub.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "cli/root.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"
#include "mesh/rules.h"

namespace corvane::cli {

namespace {

std::string hubHostname;    // --hostname of `hub init` and `hub set`
std::string hubEndpoint;    // --endpoint of `hub set`
std::string hubListenPort;  // --listen-port of `hub set`
std::string hubAddress;     // --address of `hub set`

constexpr const char* kHubKeyFile = "/etc/wireguard/hub.key";

// Writes the hub's private key as a new file readable by its owner only (beside the inventory,
// a file of its private directory). An existing key file is never replaced: a running interface
// or another inventory may still use that key.
base::Status writeKeyFile(const std::string& path, const std::string& private_key,
                          base::Place place) {
  auto s = base::WriteFileAtomic(path, private_key + "\n",
                                 {.create_mode = 0600, .exclusive = true, .place = place});
  if (!s && s.error().Errno() == EEXIST) {
    return base::Fail(base::Error("private key file already exists: " + path, EEXIST));
  }
  return s;
}

// Whether this user may make files in the directory of `path` (making that directory first, as
// /etc/wireguard is made, 0700, when it is missing, and adding what it made to `made`).
bool writableDirectory(const std::string& path, std::vector<std::string>& made) {
  const std::string dir = base::DirName(path);
  return base::MkdirAll(dir, 0700, &made) &&
         ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
}

// The directories an init made, taken away again unless it succeeds: a failed init leaves the
// file system as it found it. One that holds a file by then stays, such as the inventory's with
// the lock file of a save that failed, which another init may be waiting on.
class MadeDirectories {
 public:
  MadeDirectories() = default;
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  ~MadeDirectories() {
    if (!kept_) base::RemoveEmptyDirectories(made_);
  }
  std::vector<std::string>& List() { return made_; }
  void Keep() { kept_ = true; }

 private:
  std::vector<std::string> made_;
  bool kept_ = false;
};

// Takes away the key file that this init wrote, once the init cannot be completed: a key file
// left behind would refuse every later `hub init`. When it cannot be removed, the error says so.
base::Error withoutKey(base::Error cause, const std::string& key_file) {
  if (auto s = base::RemoveFile(key_file); !s) {
    return base::Error(fmt::format("{} (the private key written for it stays in {}: remove it "
                                   "before the next hub init)",
                                   cause.Message(), key_file),
                       cause.Errno());
  }
  return cause;
}

// Creates the inventory with a fresh hub key pair; the private key goes to /etc/wireguard when
// that can be written, else beside the inventory. The inventory's directory is made before the
// key is written, and a key written for an inventory that then cannot be saved is taken away,
// so that a failed init leaves no key file behind to refuse the next one, nor the directories it
// made.
base::Status runHubInit(Command&, const std::vector<std::string>&) {
  // The name reaches every member's configuration as it is.
  if (!hubHostname.empty()) {
    if (auto s = mesh::CheckHostname(hubHostname); !s) return s;
  }
  const std::string path = getMeshPath();
  // A blank file is an inventory of nothing, which every other command refuses with the advice
  // to run this one; anything else at the path is never replaced.
  auto taken = [&path] { return base::Exists(path) && !BlankInventory(path); };
  if (taken()) return base::Fail("mesh file already exists: " + path);
  mesh::Mesh m;
  m.hub.address = mesh::kHubAddress;
  m.hub.listen_port = 51820;
  m.hub.private_key_file = kHubKeyFile;
  m.SetPath(path);

  auto pair = keygen::Generate();
  if (!pair) return base::Fail(base::Wrap("generating keypair", pair.error()));

  // A new directory is the owner's alone: it holds the inventory, the request files, the lock and,
  // where /etc/wireguard cannot, the key.
  const std::string inventory_dir = base::DirName(path);
  const std::string key_beside = base::JoinPath(inventory_dir, "hub.key");
  MadeDirectories made;
  const bool in_etc = writableDirectory(kHubKeyFile, made.List());
  if (auto s = base::MkdirAll(inventory_dir, 0700, &made.List()); !s) {
    return base::Fail(in_etc
                          ? base::Wrap("saving mesh", base::Wrap("creating directory", s.error()))
                          : base::Wrap("creating key directory", s.error()));
  }
  if (!in_etc) m.hub.private_key_file = key_beside;
  auto written = writeKeyFile(m.hub.private_key_file, pair->private_key,
                              in_etc ? base::Place::kAnywhere : base::Place::kPrivateDir);
  if (!written && written.error().Errno() == EEXIST) return written;
  if (!written && in_etc) {
    m.hub.private_key_file = key_beside;
    written = writeKeyFile(m.hub.private_key_file, pair->private_key, base::Place::kPrivateDir);
    if (!written && written.error().Errno() == EEXIST) return written;
  }
  if (!written) return base::Fail(base::Wrap("writing private key", written.error()));

  m.hub.public_key = pair->public_key;
  if (!hubHostname.empty()) m.hub.endpoint_hostname = hubHostname;

  // The save runs under the inventory lock, and only if no other `hub init` saved first.
  auto lock = mesh::LockInventory(path);
  if (!lock) {
    return base::Fail(withoutKey(base::Wrap("saving mesh", lock.error()), m.hub.private_key_file));
  }
  if (taken()) {
    return base::Fail(
        withoutKey(base::Error("mesh file already exists: " + path), m.hub.private_key_file));
  }
  if (auto s = m.SaveTo(path); !s) {
    return base::Fail(withoutKey(base::Wrap("saving mesh", s.error()), m.hub.private_key_file));
  }
  made.Keep();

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

// The problems of `m` that `before` does not list, as one message.
std::optional<base::Error> newProblems(const std::set<std::string>& before, const mesh::Mesh& m) {
  std::string message;
  for (const mesh::Problem& p : mesh::InventoryProblems(m)) {
    std::string line = mesh::Describe(p);
    if (before.contains(line)) continue;
    message += message.empty() ? line : "; " + line;
  }
  if (message.empty()) return std::nullopt;
  return base::Error(std::move(message));
}

// Changes the hub's settings in the inventory, under its lock and in one atomic save. The
// inventory's field rules hold the new settings, and the address plan's cross checks the new
// address: a change that brings in a problem is refused, while problems the inventory had
// before do not stand in the way of one that mends them. Says what has to follow for wg0 and
// for the members.
base::Status runHubSet(Command& cmd, const std::vector<std::string>&) {
  if (!cmd.Given("endpoint") && !cmd.Given("hostname") && !cmd.Given("listen-port") &&
      !cmd.Given("address")) {
    return base::Fail("nothing to change: give --endpoint, --hostname, --listen-port or --address");
  }
  std::optional<int64_t> port;
  if (cmd.Given("listen-port")) {
    auto p = mesh::ParseListenPort(hubListenPort);
    if (!p) return base::Fail(p.error());
    port = *p;
  }
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return base::Fail(locked.error());
  mesh::Mesh& m = locked->mesh;
  const mesh::Hub before = m.hub;
  const std::string reached_before = m.HubEndpoint().value_or("");
  std::set<std::string> problems_before;
  for (const mesh::Problem& p : mesh::InventoryProblems(m)) problems_before.insert(Describe(p));
  if (cmd.Given("address")) m.hub.address = hubAddress;
  if (cmd.Given("endpoint")) m.hub.endpoint = hubEndpoint;
  if (cmd.Given("hostname")) m.hub.endpoint_hostname = hubHostname;
  if (port) m.hub.listen_port = *port;
  if (auto refused = newProblems(problems_before, m)) return base::Fail(*refused);
  const bool changed = !(m.hub == before);
  if (changed) {
    if (auto s = m.Save(); !s) return s;
  }

  auto endpoint = m.HubEndpoint();
  std::string out = changed ? "Hub updated:\n" : "Hub unchanged:\n";
  if (!m.hub.endpoint.empty()) out += fmt::format("  Endpoint: {}\n", m.hub.endpoint);
  if (!m.hub.endpoint_hostname.empty()) {
    out += fmt::format("  Hostname: {}\n", m.hub.endpoint_hostname);
  }
  out += fmt::format("  Listen port: {}\n  Address: {}\n", m.hub.listen_port, m.hub.address);
  out += endpoint ? fmt::format("  Members reach it at: {}\n", *endpoint)
                  : "  Members reach it at: nowhere yet (set --endpoint or --hostname)\n";
  const bool for_wg0 = m.hub.address != before.address || m.hub.listen_port != before.listen_port;
  const bool for_members = endpoint.value_or("") != reached_before;
  if (for_wg0) out += "\nRun \"corvane apply\" to give wg0 its new settings.\n";
  if (for_members && endpoint) {
    out += fmt::format(
        "{}Members keep reaching the hub where their configuration says until they get their "
        "new one (`corvane venue config NAME`, and likewise for quennet and brimlet units).\n",
        for_wg0 ? "" : "\n");
  }
  fmt::print("{}", out);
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
Command hubSetCmd{
    .use = "set",
    .short_desc = "Change the hub's endpoint, hostname, listen port or address",
    .run = runHubSet,
    .flags = {{.name = "endpoint",
               .help = "public IP address or DNS name of the hub, without port",
               .target = &hubEndpoint},
              {.name = "hostname",
               .help = "DNS hostname for the hub endpoint, which wins over --endpoint; empty "
                       "to drop it",
               .target = &hubHostname},
              {.name = "listen-port",
               .help = "UDP port wg0 listens on, 1 to 65535",
               .target = &hubListenPort},
              {.name = "address",
               .help = "hub tunnel address with prefix length, in 10.10.0.0/16 (e.g. "
                       "10.10.0.1/24)",
               .target = &hubAddress}},
};

}  // namespace corvane::cli
