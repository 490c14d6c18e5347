// A hub's record of its part in a standby pair, kept beside the inventory: the role keepalived
// last gave it, since when, and which inventory it last applied to wg0, so that a host whose files
// went back in time refuses to bring them up.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace corvane::wireguard {

// The file's name beside the inventory; a host without it is no member of a pair.
inline constexpr const char* kStandbyFile = ".corvane.standby";

// The roles, as the file and `status` name them.
inline constexpr const char* kPrimary = "primary";
inline constexpr const char* kBackup = "backup";
inline constexpr const char* kFault = "fault";

struct StandbyState {
  std::string role{};    // kPrimary, kBackup or kFault
  base::Time since{};    // when the host took the role
  base::Time applied{};  // mesh.yaml's modification time at this host's last apply; zero: none
  std::string reason{};  // what put the host in kFault, when corvane knows
  // kFault because a takeover could not bring wg0 up: the host reports itself unhealthy until it
  // is released, so that keepalived neither leaves the address with it nor hands it back again
  // and again.
  bool takeover_failed = false;
};

// The record beside the inventory at `mesh_path`.
std::string StandbyPath(const std::string& mesh_path);

// The record, or nothing when the host is no member of a pair. Fails with
// "reading standby state: %w".
base::Result<std::optional<StandbyState>> LoadStandby(const std::string& mesh_path);

// Replaces the record atomically (mode 0600 when new). Fails with "writing standby state: %w".
base::Status SaveStandby(const std::string& mesh_path, const StandbyState& state);

// Fails with "refusing to take over: mesh.yaml (modified %s) is older than this host's last
// apply (of mesh.yaml modified %s); the files are kept as they are" when the inventory at
// `mesh_path` was modified before the one this host last applied: a copy that went back in time
// would drop members that already hold tunnels. Fails with "stat PATH: reason" when it cannot
// tell.
base::Status CheckNotOlder(const std::string& mesh_path, const StandbyState& state);

// Notes in the record of a pair host that the inventory at `mesh_path`, as it was when modified at
// `modified`, was applied; a host without a record is left without one.
base::Status NoteApply(const std::string& mesh_path, const base::Time& modified);

}  // namespace corvane::wireguard
