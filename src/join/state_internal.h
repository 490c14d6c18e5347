// What `corvane join` keeps of an enrolment between its steps and runs: one owner-only file per
// enrolment in a directory of its own, saved before each step that depends on it, so that a run
// cut short anywhere is finished by the next with the same key and the same request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/timefmt.h"

namespace corvane::join {

struct Enrollment {
  std::string machine_id{};  // /etc/machine-id of the machine that made the key
  std::string api_url{};     // the API's base URL
  std::string pin{};         // the pinned key of its certificate, when the invitation gave one
  std::string peer_type{};
  std::string name{};
  // A venue's fields, which a registration with the API token carries.
  std::string location{};
  std::string guard_type{};
  std::string subnet{};
  std::string interface {};  // the interface this enrolment brings up; empty for --print
  std::string private_key{};
  std::string public_key{};
  std::string invitation{};        // the id of the invitation registered with, if any
  std::string invitation_token{};  // kept until the registration is answered
  base::Time invitation_expires_at{};
  std::string request{};        // the request's id, once registered
  std::string request_token{};  // the request token, once registered
  bool config_written = false;  // the interface's configuration file is this enrolment's
  base::Time created_at{};

  bool operator==(const Enrollment&) const = default;
};

// The state directory: $CORVANE_JOIN_DIR when set, else /var/lib/corvane-join for root, and
// $XDG_STATE_HOME/corvane-join (~/.local/state/corvane-join) for other users.
std::string StateDir();

// The state file of the enrolment that brings up `iface`.
std::string InterfaceStatePath(const std::string& dir, const std::string& iface);
// The state file of an enrolment whose configuration is only printed, by its member.
std::string PrintStatePath(const std::string& dir, const std::string& api_url,
                           const std::string& peer_type, const std::string& name);

// This machine's identity: the first line of /etc/machine-id (or /var/lib/dbus/machine-id);
// empty when neither can be read.
std::string MachineID();

// Creates the state directory (0700) and waits for its exclusive lock, which every run that
// reads or changes enrolments holds throughout.
base::Result<base::FileLock> LockStateDir(const std::string& dir);

// The enrolment saved at `path`, nullopt when there is none. Fails with "reading enrolment state
// PATH: %w" for a file that cannot be read or parsed.
base::Result<std::optional<Enrollment>> LoadEnrollment(const std::string& path);

// Writes the enrolment to `path` atomically, owner-only from its creation on.
base::Status SaveEnrollment(const Enrollment& e, const std::string& path);

// The state files in `dir` (their paths, sorted); none when the directory does not exist.
base::Result<std::vector<std::string>> StateFiles(const std::string& dir);

}  // namespace corvane::join
