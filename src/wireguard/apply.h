// Putting a hub configuration into effect: storing it as wg0's configuration file, then bringing
// wg0 up or synchronising the running interface and its routes in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wireguard/plan.h"

namespace corvane::wireguard {

// The file that holds the hub configuration.
inline constexpr const char* kConfPath = "/etc/wireguard/wg0.conf";

// What an apply left undone: the settings the running wg0 could not take in place and still
// has as before (the configuration file holds them, for its next bring-up). Empty when wg0 now
// runs the configuration in full.
struct ApplyOutcome {
  std::vector<PlannedSetting> left{};
};

// Writes `conf` as wg0's configuration, then runs `wg-quick up wg0` when wg0 does not exist, or
// synchronises the running wg0 (peers, port and key, then its addresses where the kernel lets
// them change in place, then routes) without taking it down. The tools' output goes straight to
// the terminal. When a step after the peers' fails (a route the kernel refuses), wg0's peers,
// addresses and routes and the file are put back as they were, and the error says so (or what
// wg0 was left with, when that fails too): wg0 never keeps a peer whose ranges have no route.
// A failed `wg-quick up` takes wg0 away again itself.
base::Result<ApplyOutcome> Apply(std::string_view conf);

// WriteConfTo on confPath.
base::Status WriteConf(std::string_view conf);

// Replaces the file at `path` with exactly `conf`: a new file gets mode 0600 (less the umask), an
// existing one keeps its mode and owner, a symbolic link is followed. The directory must exist.
// The text reaches the path by an atomic rename, so a failed write leaves the old file whole.
base::Status WriteConfTo(std::string_view conf, const std::string& path);

// True when `ip link show IFACE` succeeds; any failure, `ip` missing included, means absent.
bool interfaceExists(const std::string& iface);

// wg-quick down IFACE, output passed through: the interface, its routes and its PostDown lines.
base::Status QuickDown(const std::string& iface);

}  // namespace corvane::wireguard
