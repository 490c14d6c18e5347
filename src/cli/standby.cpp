// The hub standby commands: what keepalived's notify and track scripts and the standby units run
// on each host of a pair, and the pair's part in apply and status.
#include "cli/standby.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "cli/apply.h"
#include "cli/root.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"
#include "wireguard/apply.h"
#include "wireguard/endpoints.h"
#include "wireguard/host.h"
#include "wireguard/tool.h"

namespace corvane::cli {

namespace {

using base::Fail;
using base::Status;
using wireguard::StandbyState;

std::string standbyFloatingAddress;  // --floating-address of `hub standby takeover`
bool standbyFault = false;           // --fault of `hub standby release`

// The hub key file holds the key whose public key the inventory names: a standby that kept a key
// of its own (the copy never replaces one) would bring wg0 up under a key no member knows.
Status checkHubKey(const mesh::Hub& hub) {
  auto key = config::ReadHubKey(hub);
  if (!key) return Fail(key.error());
  auto public_key = keygen::PublicKeyOf(*key);
  if (!public_key) return Fail(public_key.error());
  if (*public_key != hub.public_key) {
    return Fail(fmt::format(
        "the hub key in {} is not the inventory's: its public key is {}, mesh.yaml holds {}",
        base::Quote(hub.private_key_file), *public_key, hub.public_key));
  }
  return {};
}

// The hub configuration with the real key, from an inventory checked as apply checks it and a key
// that is the inventory's hub key.
base::Result<std::string> hubConfiguration(const mesh::Mesh& m) {
  if (auto s = wireguard::CheckApply(m); !s) return Fail(s.error());
  auto conf = config::GenerateHubWithKey(m);
  if (!conf) return conf;
  if (auto s = checkHubKey(m.hub); !s) return Fail(s.error());
  return conf;
}

// The host's record, a fresh one on a host that has none yet.
base::Result<StandbyState> currentState(const std::string& path) {
  auto state = wireguard::LoadStandby(path);
  if (!state) return Fail(state.error());
  return state->value_or(StandbyState{});
}

// Gives the record `role`; the time it was taken changes only with the role.
void takeRole(StandbyState& state, const char* role) {
  if (state.role != role) state.since = base::Now();
  state.role = role;
}

// Brings wg0 up with the hub's key from the files as they came from the other host, unless they
// are older than what this host applied last; then hands wg0 the members' endpoints and starts a
// handshake with each. A refusal or a failed apply leaves the host in fault, which its check
// reports to keepalived.
Status runTakeover(Command& cmd, const std::vector<std::string>&) {
  const std::string path = getMeshPath();
  auto state = currentState(path);
  if (!state) return Fail(state.error());
  auto fault = [&](const base::Error& e) -> Status {
    takeRole(*state, wireguard::kFault);
    state->reason = e.Message();
    if (auto s = wireguard::SaveStandby(path, *state); !s) {
      fmt::print(stderr, "Warning: {}\n", s.error().Message());
    }
    return Fail(e);
  };
  if (auto s = wireguard::CheckNotOlder(path, *state); !s) return fault(s.error());
  auto modified = base::ModificationTime(path);
  if (!modified) return fault(modified.error());
  auto m = LoadMesh(path);
  if (!m) return fault(m.error());
  auto conf = hubConfiguration(*m);
  if (!conf) return fault(conf.error());
  std::fflush(stdout);
  auto applied = wireguard::Apply(*conf);
  if (!applied) {
    // Unlike the checks above, which the health check repeats, only another try tells whether
    // wg0 would come up now: the host stays out until it is released.
    state->takeover_failed = true;
    return fault(applied.error());
  }
  takeRole(*state, wireguard::kPrimary);
  state->applied = *modified;
  state->reason.clear();
  state->takeover_failed = false;
  if (auto s = wireguard::SaveStandby(path, *state); !s) return Fail(s.error());
  ReportApplied(cmd, *applied, "Took over as the primary: wg0 is up with the hub's key.");

  const std::string source =
      standbyFloatingAddress.empty() ? m->hub.endpoint : standbyFloatingAddress;
  auto handed = wireguard::HandOverEndpoints(wireguard::EndpointsPath(path), source);
  if (!handed) {
    // wg0 is up: the members come back by themselves, only later.
    fmt::print(stderr, "Warning: endpoints not handed over: {}\n", handed.error().Message());
    return {};
  }
  fmt::print("Handed over {} endpoints; started {} handshakes.\n", handed->endpoints,
             handed->handshakes);
  if (!handed->warning.empty()) {
    std::fflush(stdout);
    fmt::print(stderr, "Warning: handshakes may not leave from {}: {}\n", source, handed->warning);
  }
  return {};
}

// Takes wg0 and its routes down (the API is stopped before, by the notify hook) and records the
// host as the backup, or as in fault.
Status runRelease(Command&, const std::vector<std::string>&) {
  const std::string path = getMeshPath();
  auto state = currentState(path);
  if (!state) return Fail(state.error());
  // Recorded first: from here on neither apply nor the check takes this host for the primary.
  // A fault notified on top of a failed takeover keeps its reason, and keeps the host out.
  const char* role = standbyFault ? wireguard::kFault : wireguard::kBackup;
  if (state->role != role) {
    state->reason.clear();
    state->takeover_failed = false;
  }
  takeRole(*state, role);
  if (auto s = wireguard::SaveStandby(path, *state); !s) return Fail(s.error());
  const bool up = wireguard::interfaceExists(wireguard::kInterface);
  if (up) {
    std::fflush(stdout);
    if (auto s = wireguard::QuickDown(wireguard::kInterface); !s) {
      return Fail(base::Wrap("wg-quick down", s.error()));
    }
  }
  fmt::print("Released: wg0 {}; this host is {}.\n", up ? "is down" : "was not up",
             standbyFault ? "in fault" : "the backup");
  return {};
}

// Keeps the members' endpoints beside the inventory, for the copy the standby holds.
Status runEndpoints(Command&, const std::vector<std::string>&) {
  const std::string file = wireguard::EndpointsPath(getMeshPath());
  auto saved = wireguard::SaveEndpoints(file);
  if (!saved) return Fail(saved.error());
  if (saved->changed) {
    fmt::print("Saved {} endpoints to {}\n", saved->count, file);
  } else {
    fmt::print("Endpoints unchanged: {} in {}\n", saved->count, file);
  }
  return {};
}

// keepalived's check: the primary is healthy while wg0 is up; any other host while it could take
// over (its files no older than its last apply, the inventory sound, the hub key the inventory's)
// and its last takeover did not fail.
Status runCheck(Command&, const std::vector<std::string>&) {
  const std::string path = getMeshPath();
  auto state = currentState(path);
  if (!state) return Fail(state.error());
  if (state->role == wireguard::kPrimary) {
    if (!wireguard::interfaceExists(wireguard::kInterface)) {
      return Fail("wg0 is not up on the primary");
    }
    fmt::print("primary: wg0 is up\n");
    return {};
  }
  if (state->takeover_failed) {
    return Fail(fmt::format(
        "the last takeover failed: {}; once that is mended, corvane hub standby release makes "
        "this host ready again",
        state->reason));
  }
  if (auto s = wireguard::CheckNotOlder(path, *state); !s) return s;
  auto m = LoadMesh(path);
  if (!m) return Fail(m.error());
  if (auto conf = hubConfiguration(*m); !conf) return Fail(conf.error());
  fmt::print("{}: ready to take over\n", state->role.empty() ? wireguard::kBackup : state->role);
  return {};
}

}  // namespace

base::Result<PairApply> PairApply::Begin(const std::string& mesh_path) {
  PairApply apply;
  apply.mesh_path_ = mesh_path;
  auto state = wireguard::LoadStandby(mesh_path);
  if (!state) return Fail(state.error());
  apply.state_ = std::move(*state);
  if (apply.state_) {
    // A missing inventory is reported by its load, which comes next.
    if (auto modified = base::ModificationTime(mesh_path)) apply.modified_ = *modified;
  }
  return apply;
}

base::Result<wireguard::ApplyOutcome> PairApply::Apply(std::string_view conf) const {
  if (state_ && state_->role != wireguard::kPrimary) {
    return Fail(fmt::format(
        "this host is the {} of a standby pair: wg0 comes up here only when keepalived makes it "
        "the primary (corvane hub standby takeover)",
        state_->role));
  }
  auto applied = wireguard::Apply(conf);
  if (!applied) return applied;
  if (state_) {
    if (auto s = wireguard::NoteApply(mesh_path_, modified_); !s) return Fail(s.error());
  }
  return applied;
}

std::string StandbyLine(const StandbyState& state) {
  base::Time since = state.since;
  since.nanos = 0;
  std::string line = fmt::format("Standby pair: this host is {} (since {})",
                                 state.role == wireguard::kFault ? "in fault" : "the " + state.role,
                                 base::FormatRFC3339(since));
  if (!state.reason.empty()) line += ": " + state.reason;
  return line + "\n";
}

Command hubStandbyCmd{
    .use = "standby",
    .short_desc = "Run this host as one of a standby pair of hubs (keepalived)",
    .long_desc =
        "Two hosts with the same hub key and a copy of the same files behind one floating "
        "address: keepalived runs takeover on the host it makes the primary and release on the "
        "other, check as its health check; the standby units run endpoints on the primary and "
        "copy the files to the standby.",
};
Command hubStandbyTakeoverCmd{
    .use = "takeover",
    .short_desc = "Bring wg0 up as the primary and hand the members' endpoints to it",
    .run = runTakeover,
    .flags = {{.name = "floating-address",
               .help = "address the handshakes leave from (default: the hub's endpoint)",
               .target = &standbyFloatingAddress}},
};
Command hubStandbyReleaseCmd{
    .use = "release",
    .short_desc = "Take wg0 and its routes down as the backup",
    .run = runRelease,
    .flags = {{.name = "fault",
               .help = "record the host as in fault rather than the backup",
               .target = &standbyFault}},
};
Command hubStandbyEndpointsCmd{
    .use = "endpoints",
    .short_desc = "Save wg0's member endpoints beside the inventory for the standby",
    .run = runEndpoints,
};
Command hubStandbyCheckCmd{
    .use = "check",
    .short_desc = "Exit 0 while this host is a healthy primary or ready to take over",
    .run = runCheck,
};

}  // namespace corvane::cli
