// The enrolment: checks that change nothing, then key, registration, approval, configuration,
// tunnel and the check that it carries traffic, each step saved before the next relies on it.
#include "join/join.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/generate.h"
#include "join/hub_internal.h"
#include "join/join_internal.h"
#include "join/state_internal.h"
#include "keygen/keygen.h"
#include "mesh/kind.h"
#include "wireguard/apply.h"
#include "wireguard/member.h"

namespace corvane::join {

using base::Fail;
using base::Result;
using base::Status;
using detail::Clock;
using detail::Since;
using std::chrono::milliseconds;

namespace {

using detail::Member;

// How often the request's status is asked while the operator decides.
constexpr milliseconds kApprovalPoll{2000};
// How often a wait reports the time it has waited.
constexpr milliseconds kTick{1000};

// The member this run is for, as an enrolment without key or request.
Enrollment wanted(const JoinOptions& o) {
  Enrollment e{.machine_id = MachineID(), .created_at = base::Now()};
  if (o.invitation) {
    const invites::InvitationFile& inv = *o.invitation;
    e.api_url = inv.api_url;
    e.pin = inv.pin;
    e.peer_type = inv.peer_type;
    e.name = inv.name;
    e.invitation = inv.id;
    e.invitation_token = inv.token;
    e.invitation_expires_at = inv.expires_at;
  } else {
    e.api_url = o.api_url;
    while (e.api_url.ends_with('/')) e.api_url.pop_back();
    e.peer_type = o.peer_type;
    e.name = o.name;
    e.location = o.location;
    e.guard_type = o.guard_type;
    e.subnet = o.subnet;
  }
  if (!o.print) e.interface = o.interface;
  return e;
}

// One run of Join: the options, the enrolment and where it is kept.
class Run {
 public:
  Run(const JoinOptions& o, const Progress& p) : o_(o), p_(p), want_(wanted(o)) {}

  Result<Joined> Go();

 private:
  void done(Step step, std::string detail = "", std::string status = "",
            milliseconds after = {}) const {
    if (p_.done) p_.done(StepDone{step, std::move(detail), std::move(status), after});
  }
  // Sleeps for `pause`, telling the wait for `step` (begun at `start`) about once a second.
  void wait(Step step, Clock::time_point start, milliseconds pause) const {
    const Clock::time_point until = Clock::now() + pause;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
      if (p_.waiting) p_.waiting(step, Since(start));
      std::this_thread::sleep_for(std::min<Clock::duration>(kTick, until - now));
    }
  }
  Status save() const { return SaveEnrollment(e_, path_); }
  HubAPI api() const { return HubAPI{.url = e_.api_url, .pin = e_.pin}; }

  Status checkFirst() const;
  Status checkMachine() const;
  Status begin();
  Status registerMember();
  Status awaitApproval();
  Result<std::string> configuration();
  Result<Joined> handOver(const std::string& conf);
  Result<Joined> install(const std::string& conf);

  const JoinOptions& o_;
  const Progress& p_;
  const Enrollment want_;
  std::string path_;
  Enrollment e_;
};

Status Run::checkFirst() const {
  if (!o_.print) {
    if (::geteuid() != 0) {
      return Fail(
          "corvane join must run as root: it writes /etc/wireguard and brings the tunnel up "
          "(with --print it only writes the configuration, for a device that is not this "
          "machine)");
    }
    if (!wireguard::IsInterfaceName(o_.interface)) {
      return Fail(
          fmt::format("invalid interface name {}: wg-quick takes 1 to 15 letters, digits and _=+.-",
                      base::Quote(o_.interface)));
    }
    if (!base::FindsProgram("wg-quick")) {
      return Fail("wg-quick is not installed (Debian package wireguard-tools)");
    }
    if (!base::FindsProgram("ping")) {
      return Fail("ping, which checks the tunnel, is not installed (Debian package iputils-ping)");
    }
  }
  if (!base::FindsProgram("wg"))
    return Fail("wg is not installed (Debian package wireguard-tools)");
  if (!want_.api_url.starts_with("https://") && !want_.api_url.starts_with("http://")) {
    return Fail(fmt::format("invalid API URL {}: it starts with https:// (or http://)",
                            base::Quote(want_.api_url)));
  }
  if (!mesh::ParseKind(want_.peer_type)) {
    return Fail(fmt::format("invalid member kind {}: venue, quennet or brimlet",
                            base::Quote(want_.peer_type)));
  }
  return {};
}

Status Run::checkMachine() const {
  if (auto copied = detail::Copied(e_, path_)) return Fail(*copied);
  return {};
}

// Takes up the enrolment an earlier run left for this member, or makes the key of a new one.
Status Run::begin() {
  auto loaded = LoadEnrollment(path_);
  if (!loaded) return Fail(loaded.error());
  if (*loaded) {
    e_ = **loaded;
    if (auto s = checkMachine(); !s) return s;
    if (e_.api_url != want_.api_url || e_.peer_type != want_.peer_type || e_.name != want_.name) {
      return Fail(fmt::format(
          "{} is enrolled (or being enrolled) as {} at {}: choose another --interface, or "
          "forget that enrolment with `{}`",
          e_.interface, Member(e_), e_.api_url, detail::ResetCommand(e_)));
    }
    // A newer invitation for the same member stands in for one that was never answered.
    if (e_.request_token.empty() && o_.invitation) {
      e_.pin = want_.pin;
      e_.invitation = want_.invitation;
      e_.invitation_token = want_.invitation_token;
      e_.invitation_expires_at = want_.invitation_expires_at;
    }
    done(Step::kKeyKept, e_.public_key);
    return {};
  }
  if (!o_.print && !o_.force && base::Exists(wireguard::MemberConfPath(o_.interface))) {
    return Fail(fmt::format(
        "{} exists and was not written by corvane join: choose another --interface, or give "
        "--force to replace it",
        wireguard::MemberConfPath(o_.interface)));
  }
  if (!o_.output.empty() && !o_.force && base::Exists(o_.output)) {
    return Fail(fmt::format("{} exists: give --force to replace it", o_.output));
  }
  if (auto expired = detail::Expired(want_, base::Now())) return Fail(*expired);
  e_ = want_;
  auto pair = keygen::Generate();
  if (!pair) return Fail(base::Wrap("making the key pair", pair.error()));
  e_.private_key = pair->private_key;
  e_.public_key = pair->public_key;
  if (auto s = save(); !s) return s;
  done(Step::kKeyMade, e_.public_key);
  return {};
}

Status Run::registerMember() {
  if (!e_.request_token.empty()) {
    done(Step::kRequestKept, e_.request);
    return {};
  }
  std::string bearer = e_.invitation_token;
  if (bearer.empty()) {
    if (o_.api_token.empty()) {
      return Fail(fmt::format(
          "the enrolment of {} has not registered yet: run `corvane join` again with its "
          "invitation, or with --api-url and --token-file",
          Member(e_)));
    }
    bearer = o_.api_token;
  } else if (auto expired = detail::Expired(e_, base::Now())) {
    return Fail(*expired);
  }
  // The venue's fields only on the road of the API token: an invitation holds them itself.
  std::string body = "{";
  for (auto [key, value] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"peer_type", &e_.peer_type},
           {"name", &e_.name},
           {"public_key", &e_.public_key},
           {"location", &e_.location},
           {"guard_type", &e_.guard_type},
           {"subnet", &e_.subnet}}) {
    if (value->empty()) continue;
    if (body.size() > 1) body += ',';
    base::AppendJsonString(body, key);
    body += ':';
    base::AppendJsonString(body, *value);
  }
  body += '}';
  auto answer = Post(api(), "/api/v1/register", bearer, body);
  if (!answer) return Fail(answer.error());
  if (answer->status != 201) return Fail(detail::Refused(*answer, e_));
  std::string token, id, status;
  const std::array<base::JsonField, 3> fields = {
      {{"token", &token}, {"id", &id}, {"status", &status}}};
  if (!base::DecodeJsonFields(answer->body, fields) || !base::IsLowerHex(token, 64) || id.empty()) {
    return Fail(
        fmt::format("the hub's answer to the registration is not one: {}", answer->Excerpt()));
  }
  e_.request = id;
  e_.request_token = token;
  e_.invitation_token.clear();  // spent
  if (auto s = save(); !s) return s;
  done(Step::kRegistered, id, status);
  return {};
}

// Asks for the request's status until the operator has approved it, or the wait runs out.
Status Run::awaitApproval() {
  const Clock::time_point start = Clock::now();
  bool announced = false;
  while (true) {
    auto answer = GetOfRequest(api(), e_.request_token, "status");
    if (!answer) return Fail(answer.error());
    if (answer->status == 404) {
      return Fail(fmt::format(
          "the hub no longer knows request {} (the operator deleted it): start afresh with "
          "`{}`, then join again",
          e_.request, detail::ResetCommand(e_)));
    }
    if (answer->status != 200) return Fail(detail::Refused(*answer, e_));
    std::string status, address;
    const std::array<base::JsonField, 2> fields = {{{"status", &status}, {"address", &address}}};
    if (!base::DecodeJsonFields(answer->body, fields)) {
      return Fail(fmt::format("the hub's status answer is not one: {}", answer->Excerpt()));
    }
    if (status == "approved") {
      if (announced) done(Step::kApproved, e_.request);
      return {};
    }
    if (status == "denied") {
      return Fail(fmt::format(
          "the operator denied request {} of {}: nothing was set up here. To try again with a "
          "new request, start afresh with `{}`",
          e_.request, Member(e_), detail::ResetCommand(e_)));
    }
    if (status != "pending") return Fail(detail::Gone(status, e_));
    if (!announced) done(Step::kAwaitingApproval, e_.request);
    announced = true;
    const milliseconds waited = Since(start);
    if (waited >= o_.approval_wait) {
      return Fail(fmt::format(
          "request {} still waits for the operator after {}s: on the hub, `corvane requests "
          "approve {}` takes the member in. `corvane join` again goes on waiting for the same "
          "request",
          e_.request, o_.approval_wait.count(), e_.request));
    }
    wait(Step::kAwaitingApproval, start,
         std::min(kApprovalPoll,
                  std::chrono::duration_cast<milliseconds>(o_.approval_wait) - waited));
  }
}

// The member's configuration from the hub, with its private key in the placeholder's place.
Result<std::string> Run::configuration() {
  auto answer = GetOfRequest(api(), e_.request_token, "config");
  if (!answer) return Fail(answer.error());
  if (answer->status == 410 || answer->status == 403) {
    return Fail(
        fmt::format("the hub gives no configuration to {}: {}", Member(e_), answer->Error()));
  }
  if (answer->status != 200) return Fail(detail::Refused(*answer, e_));
  return detail::Completed(*answer, e_);
}

// The configuration for a device that is not this machine: written or delivered, then the
// enrolment is forgotten, since its key now lives only there.
Result<Joined> Run::handOver(const std::string& conf) {
  Joined joined;
  const wireguard::MemberTunnel tunnel = wireguard::ReadMemberConf(conf);
  if (!tunnel.addresses.empty()) joined.address = tunnel.addresses.front();
  joined.hub_endpoint = tunnel.hub_endpoint;
  if (!o_.output.empty()) {
    if (auto s = base::WriteOwnerOnly(o_.output, conf, "writing " + o_.output); !s) {
      return Fail(s.error());
    }
    done(Step::kConfigWritten, o_.output);
  } else if (o_.deliver) {
    if (auto s = o_.deliver(conf); !s) return Fail(s.error());
  }
  if (auto s = base::RemoveFile(path_); !s) return Fail(s.error());
  return joined;
}

Result<Joined> Run::install(const std::string& conf) {
  const std::string& iface = e_.interface;
  const std::string path = wireguard::MemberConfPath(iface);
  const bool existed = base::Exists(path);
  auto previous = base::ReadFileOrEmpty(path);
  if (!previous) return Fail(previous.error());
  if (existed && *previous != conf && !e_.config_written && !o_.force) {
    return Fail(fmt::format(
        "{} exists and was not written by corvane join: choose another --interface, or give "
        "--force to replace it",
        path));
  }
  const bool changed = !existed || *previous != conf;
  if (changed) {
    if (auto s = wireguard::WriteMemberConf(iface, conf); !s) return Fail(s.error());
  }
  if (!e_.config_written) {
    e_.config_written = true;
    if (auto s = save(); !s) return Fail(s.error());
  }
  done(changed ? Step::kConfigWritten : Step::kConfigUnchanged, path);

  if (!wireguard::interfaceExists(iface)) {
    auto up = wireguard::BringUp(iface);
    if (!up) return Fail(base::Wrap("bringing " + iface + " up", up.error()));
    done(Step::kTunnelUp, *up);
  } else {
    switch (existed ? wireguard::CompareConf(*previous, conf) : wireguard::ConfChange::kInterface) {
      case wireguard::ConfChange::kNone:
        // The file is unchanged. An interface without its addresses was left half set up by a
        // run cut short during wg-quick: it is brought up again. Otherwise its peers are made to
        // match the file all the same, which costs nothing where they do.
        if (!wireguard::CarriesAddresses(iface, conf)) {
          auto again = wireguard::Restart(iface);
          if (!again) return Fail(base::Wrap("bringing " + iface + " up again", again.error()));
          done(Step::kTunnelUp, *again);
          break;
        }
        if (auto s = wireguard::SyncPeers(iface); !s) return Fail(s.error());
        done(Step::kTunnelKept, iface);
        break;
      case wireguard::ConfChange::kPeers:
        if (auto s = wireguard::SyncPeers(iface); !s) return Fail(s.error());
        done(Step::kTunnelUp, "wg syncconf " + iface);
        break;
      case wireguard::ConfChange::kInterface: {
        auto again = wireguard::Restart(iface);
        if (!again) return Fail(base::Wrap("bringing " + iface + " up again", again.error()));
        done(Step::kTunnelUp, *again);
        break;
      }
    }
  }
  Joined joined{.interface = iface};
  if (auto s = detail::CheckTunnel(iface, conf, o_.tunnel_wait, p_, joined); !s) {
    return Fail(s.error());
  }
  return joined;
}

Result<Joined> Run::Go() {
  if (auto s = checkFirst(); !s) return Fail(s.error());
  const std::string dir = StateDir();
  path_ = o_.print ? PrintStatePath(dir, want_.api_url, want_.peer_type, want_.name)
                   : InterfaceStatePath(dir, o_.interface);
  auto lock = LockStateDir(dir);
  if (!lock) return Fail(lock.error());
  if (auto s = begin(); !s) return Fail(s.error());
  if (auto s = registerMember(); !s) return Fail(s.error());
  if (auto s = awaitApproval(); !s) return Fail(s.error());
  auto conf = configuration();
  if (!conf) return Fail(conf.error());
  return o_.print ? handOver(*conf) : install(*conf);
}

}  // namespace

Result<std::string> detail::Completed(const Answer& answer, const Enrollment& e) {
  if (auto s = config::CheckHooks(answer.body); !s) {
    return Fail(base::WithCause(
        fmt::format("the configuration from the hub for {} is refused and nothing was written: "
                    "{}. The hub's corvane may be of another version than this one (corvane "
                    "version, on both)",
                    Member(e), s.error().Message()),
        s.error()));
  }
  return config::WithPrivateKey(answer.body, *mesh::ParseKind(e.peer_type), e.private_key);
}

Result<Joined> Join(const JoinOptions& options, const Progress& progress) {
  return Run(options, progress).Go();
}

}  // namespace corvane::join
