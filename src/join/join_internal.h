// The wording of join's failures, the check of a tunnel and the comparison of configurations,
// for the module and its tests only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "join/hub_internal.h"
#include "join/join.h"
#include "join/state_internal.h"

namespace corvane::join::detail {

using Clock = std::chrono::steady_clock;

// The time since `start`, as the waits tell it.
inline std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// "venue \"north\"": the member as messages name it.
std::string Member(const Enrollment& e);

// The command that forgets this enrolment.
std::string ResetCommand(const Enrollment& e);

// The failure of an invitation past its expiry at `now`; nullopt for one still valid, or when
// no invitation is left to register with.
std::optional<base::Error> Expired(const Enrollment& e, const base::Time& now);

// The failure for an enrolment state at `path` that another machine made (its machine id is
// not this one's); nullopt when it is this machine's.
std::optional<base::Error> Copied(const Enrollment& e, const std::string& path);

// What an answer of the API other than the one hoped for most likely means, and what the
// member's operator can do about it.
base::Error Refused(const Answer& answer, const Enrollment& e);

// The configuration the hub answered for `e`, completed: its hooks held to those corvane writes
// (config::CheckHooks, since wg-quick runs them as root here), its private key in the
// placeholder's place.
base::Result<std::string> Completed(const Answer& answer, const Enrollment& e);

// The failure for a request whose member the hub no longer has ("removed") or has disabled.
base::Error Gone(std::string_view status, const Enrollment& e);

// Waits (at most `wait`) for a handshake of the running `iface` with the hub that its
// configuration `conf` names, then for the hub's reply through the tunnel, telling `progress`
// of both; fills the tunnel's addresses into `joined`. Fails with what it saw and what to check.
base::Status CheckTunnel(const std::string& iface, const std::string& conf,
                         std::chrono::seconds wait, const Progress& progress, Joined& joined);

// The lines of `before` and `after` that differ, in the order of each: a longest common
// subsequence of lines is kept, the rest is removed or added. A PrivateKey line is given as
// "PrivateKey = (not shown)": the changes are printed, and may go to a journal.
struct LineChanges {
  std::vector<std::string> removed, added;
};
LineChanges DiffLines(std::string_view before, std::string_view after);

}  // namespace corvane::join::detail
