// The member side of the network: a machine enrols itself (its key pair made on it, its
// registration, its configuration, its tunnel up and checked), keeps its configuration current,
// or forgets its enrolment. Plain records and events only: the command layer words them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "invites/file.h"

namespace corvane::join {

// The interface a member's tunnel gets unless told otherwise.
inline constexpr const char* kDefaultInterface = "corvane0";

struct JoinOptions {
  // What the member registers with: an invitation, or the shared API token with the API's URL
  // and the member's kind, name and (for a venue) location, guard type and LAN.
  std::optional<invites::InvitationFile> invitation{};
  std::string api_url{};
  std::string api_token{};
  std::string peer_type{}, name{}, location{}, guard_type{}, subnet{};

  std::string interface = kDefaultInterface;
  // --print or --output-file: the completed configuration is handed over (to `output`, or returned
  // when that is empty) for a device that is not this machine, and nothing is brought up.
  bool print = false;
  std::string output{};
  // Where a configuration printed (--print without `output`) goes; the enrolment is forgotten
  // only once it has succeeded, so that a failed write loses neither key nor request.
  std::function<base::Status(const std::string&)> deliver{};
  bool force = false;  // replace a configuration file that is not this enrolment's
  std::chrono::seconds approval_wait{600};
  std::chrono::seconds tunnel_wait{30};
};

// The steps of an enrolment, in order, as they are reported done.
enum class Step {
  kKeyMade,           // a key pair made on this machine (detail: its public key)
  kKeyKept,           // an earlier run's enrolment taken up again (detail: its public key)
  kRegistered,        // the hub filed the request (detail: its id; status: its status)
  kRequestKept,       // the request of an earlier run (detail: its id)
  kAwaitingApproval,  // the request waits for the operator (detail: its id), waits follow
  kApproved,          // the operator approved it (detail: its id)
  kConfigWritten,     // the configuration with the key in place (detail: where)
  kConfigUnchanged,   // the file already held it (detail: where)
  kTunnelUp,          // the interface brought up or changed (detail: the commands run)
  kTunnelKept,        // the running interface already had this configuration
  kHandshake,         // a handshake with the hub (detail: its endpoint)
  kReply,             // the hub answered through the tunnel (detail: its tunnel address)
};

struct StepDone {
  Step step;
  std::string detail{};
  std::string status{};
  std::chrono::milliseconds after{};  // since the wait for this step began (kHandshake, kReply)
};

// What a run reports while it works; both may be left unset.
struct Progress {
  std::function<void(const StepDone&)> done{};
  // Called about once a second while a wait lasts: the step waited for and the time so far.
  std::function<void(Step, std::chrono::milliseconds)> waiting{};
};

// What an enrolment ended with.
struct Joined {
  std::string address{};       // the member's tunnel address
  std::string hub_endpoint{};  // where its tunnel reaches the hub
  std::string hub_address{};   // the hub's tunnel address; empty for a configuration handed over
  std::string interface {};    // empty for a configuration handed over
};

// Enrols this machine as `options` say, or finishes an enrolment that an earlier run began
// with the same member (its key, its request). Each step is saved before the next depends on
// it, in the state directory ($CORVANE_JOIN_DIR, else /var/lib/corvane-join), whose lock is
// held throughout. A copied state (another machine id) is refused. Fails with what went wrong
// and what to check; the state stays for the next run.
base::Result<Joined> Join(const JoinOptions& options, const Progress& progress);

// What a refresh did to one enrolment's interface.
enum class Applied {
  kNothing,    // the hub's configuration is the file's
  kWritten,    // the file rewritten; nothing to put in effect (the interface is down and stays
               // so, or only comments changed)
  kSynced,     // the file rewritten and its peers put in effect without a drop (wg syncconf)
  kRestarted,  // the file rewritten and the interface brought up again with it
};

struct Refreshed {
  std::string interface;
  std::string peer_type{}, name{};
  Applied applied = Applied::kNothing;
  std::vector<std::string> removed{}, added{};  // the lines that changed, a private key not shown
  std::string commands{};                       // what ran to apply them
  std::optional<base::Error> error{};  // why this one could not be refreshed; left as it was
};

// Downloads the configuration of every enrolment that brought up an interface (only that of
// `interface` when it is not empty) and, where the hub's text differs from the file, writes it
// and applies it without dropping the tunnel where WireGuard allows. A member the hub removed
// or disabled is reported so and its tunnel left as it is. Fails when there is no such
// enrolment; each enrolment's own failure is in its record.
base::Result<std::vector<Refreshed>> Refresh(const std::string& interface);

// An enrolment forgotten.
struct Forgotten {
  std::string path;          // its state file, removed
  std::string interface {};  // the interface it brought up; empty for one printed
  std::string peer_type{}, name{};
};

// Forgets the enrolment of `interface`, or every enrolment when it is empty: removes their
// state files and nothing else (the configuration files and the tunnels stay as they are).
base::Result<std::vector<Forgotten>> Reset(const std::string& interface);

}  // namespace corvane::join
