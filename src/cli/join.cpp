// `join`: the member side. The invitation or the API token is read from a file (never from the
// command line), the enrolment runs in the join module, and its steps are told here: one line
// each, with the time waited shown on a terminal.
#include "cli/join.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/members.h"
#include "cli/output.h"
#include "invites/file.h"
#include "join/join.h"

namespace corvane::cli {

namespace {

// These variables hold the flags of `joinCmd`, whose `.target` pointers name them; `runJoin` and
// its helpers read them once the command runs. The venue flags are not here: `join` fills the
// `venueLocation`, `venueGuard` and `venueLAN` that the invite commands use too. The starting
// value here has to stay equal to the flag's `default_value`.
std::string joinInterface = join::kDefaultInterface;
bool joinPrint = false;
std::string joinOutputFile;
// Kept as text until `waitFlag` parses it, since one flag sets two waits whose defaults differ.
std::string joinWait;
bool joinForce = false;
bool joinRefresh = false;
bool joinReset = false;
std::string joinAPIURL;
std::string joinTokenFile;

using base::Fail;
using base::Result;
using base::Status;
using std::chrono::milliseconds;

// The invitation at `path`, or on standard input for "-".
Result<invites::InvitationFile> readInvitation(const std::string& path) {
  std::string text;
  if (path == "-") {
    // The prompt is for a person only, so a pipe gets none. It goes to the error stream because
    // with `--print` the standard output carries the configuration alone.
    if (::isatty(STDIN_FILENO)) {
      fmt::print(stderr, "Paste the invitation, then press Ctrl-D on a line of its own:\n");
    }
    char buf[4096];
    size_t n;
    // The size is tested before each append, so the text can pass the limit by at most one buffer.
    // Reading then stops: endless input cannot fill the memory, while input over the limit still
    // differs from input that just fits.
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0 &&
           text.size() <= invites::kMaxInvitationBytes) {
      text.append(buf, n);
    }
    // `fread` returns 0 at the end of input and on an error alike. Without this test, an
    // invitation cut short by a read error would go to the parser as if it were whole.
    if (std::ferror(stdin)) return Fail(base::SystemError("reading standard input", errno));
  } else {
    auto read = base::ReadFile(path, invites::kMaxInvitationBytes + 1);
    if (!read) return Fail(base::Wrap("reading the invitation", read.error()));
    text = std::move(*read);
  }
  auto inv = invites::ParseInvitationFile(text);
  if (!inv) {
    return Fail(base::Wrap(path == "-" ? "the invitation on standard input" : path, inv.error()));
  }
  return inv;
}

// Reads the API token as the one word in its file. Space around it is dropped, so the newline an
// editor adds does no harm: "abc\n" gives "abc", while "abc def" is refused. The errors name the
// file and never quote its content, which is a secret.
Result<std::string> readToken(const std::string& path) {
  auto text = base::ReadFile(path, 4096);
  if (!text) return Fail(base::Wrap("reading the API token", text.error()));
  const std::string token(base::TrimSpace(*text));
  if (token.empty()) return Fail(fmt::format("the token file {} is empty", path));
  // After the trim, white space can only stand between words.
  if (token.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(fmt::format("the token file {} holds more than one word", path));
  }
  return token;
}

// Dividing by 1000.0 keeps the fraction: 1234 ms gives "1.2s".
std::string seconds(milliseconds d) { return fmt::format("{:.1f}s", d.count() / 1000.0); }

// Tells the steps of a run on `out`: a line each; on a terminal, a wait shows the time so far
// on its own line, which the step's line then replaces.
class Teller {
 public:
  // Whether `out` is a terminal is asked once, here. The stream is borrowed: it must outlive the
  // Teller, which flushes it but never closes it.
  explicit Teller(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) == 1) {}

  // Gives `join::Join` the two callbacks through which it reports. Both capture `this`, so the
  // Teller has to outlive the returned value and must not be moved meanwhile. The member and the
  // URL are kept for the line about the registration, whose step does not carry them.
  join::Progress Progress(const std::string& member, const std::string& url) {
    member_ = member;
    url_ = url;
    return {.done = [this](const join::StepDone& d) { done(d); },
            .waiting = [this](join::Step s, milliseconds t) { waiting(s, t); }};
  }

  // Clears the line of a wait first, so that the step's line takes its place. The flush shows each
  // step as it happens, even when the output is a pipe or a file, which would otherwise be
  // buffered.
  void Line(const std::string& text) {
    Clear();
    fmt::print(out_, "{}\n", text);
    std::fflush(out_);
  }

  // Takes away the line of a wait, so that what follows (an error) starts a line of its own.
  void Clear() {
    // Nothing to take away unless a wait is on the screen, so a caller may clear at any time. Off
    // a terminal this flag is never set, and no escape sequence reaches a file or a pipe.
    if (!waiting_) return;
    // Back to the first column, then erase to the end of the line.
    fmt::print(out_, "\r\033[K");
    std::fflush(out_);
    waiting_ = false;
  }

 private:
  void done(const join::StepDone& d) {
    // What `detail` holds depends on the step: a public key, a request's id, a file, an interface
    // or an address. There is no default case, so a step added to the enum prints nothing until it
    // gets a line here, and a compiler that warns about unhandled enum values can point it out.
    switch (d.step) {
      case join::Step::kKeyMade:
        return Line("Key pair made on this machine; its public key: " + d.detail);
      case join::Step::kKeyKept:
        return Line("Going on with the enrolment begun earlier; its public key: " + d.detail);
      case join::Step::kRegistered:
        return Line(
            fmt::format("Registered {} at {}: request {}, {}", member_, url_, d.detail, d.status));
      case join::Step::kRequestKept:
        return Line(fmt::format("Registered earlier: request {}", d.detail));
      case join::Step::kAwaitingApproval:
        return Line(fmt::format(
            "Waiting for the operator to approve request {}; on the hub: corvane requests "
            "approve {}",
            d.detail, d.detail));
      case join::Step::kApproved:
        return Line(fmt::format("Request {} approved", d.detail));
      case join::Step::kConfigWritten:
        return Line("Configuration written: " + d.detail);
      case join::Step::kConfigUnchanged:
        return Line("Configuration unchanged: " + d.detail);
      case join::Step::kTunnelUp:
        return Line("Tunnel up: " + d.detail);
      case join::Step::kTunnelKept:
        return Line(fmt::format("Tunnel {} already up with this configuration", d.detail));
      case join::Step::kHandshake:
        return Line(
            fmt::format("Handshake with the hub at {} after {}", d.detail, seconds(d.after)));
      case join::Step::kReply:
        return Line(fmt::format("Reply from the hub at {} after {}", d.detail, seconds(d.after)));
    }
  }

  void waiting(join::Step step, milliseconds so_far) {
    // A wait is told once a second, when its count of seconds changes.
    const int64_t seconds = so_far.count() / 1000;
    // Calls at 3200 ms and 3900 ms both count 3 seconds, so the second draws nothing; one at 4000
    // ms draws again. The test of `waiting_` matters when one wait follows another: if the first
    // ended showing 0s, the next must still draw its own 0s.
    if (!terminal_ || (waiting_ && seconds == shown_)) return;
    shown_ = seconds;
    const char* what = step == join::Step::kAwaitingApproval ? "waiting for the approval"
                       : step == join::Step::kHandshake ? "waiting for a handshake with the hub"
                                                        : "waiting for the hub's reply";
    // There is no newline, so that the next count or `Clear` can overwrite the line; the flush is
    // needed for it to show at all.
    fmt::print(out_, "\r\033[K  {}: {}s", what, seconds);
    std::fflush(out_);
    waiting_ = true;
  }

  std::FILE* out_;
  bool terminal_;
  bool waiting_ = false;
  int64_t shown_ = -1;  // the seconds the line of the wait shows
  std::string member_, url_;
};

// The time to wait: `fallback` without `--wait`, else the flag's value. `runJoin` calls it once
// for each wait with that wait's own default, so a given `--wait 5m` sets both to 300 seconds.
// "0s" is refused, "24h" is the longest taken, and "25h" is refused.
Result<std::chrono::seconds> waitFlag(Command& cmd, std::chrono::seconds fallback) {
  if (!cmd.Given("wait")) return fallback;
  const std::optional<int64_t> s = base::ParseDuration(joinWait, "smh");
  if (!s || *s == 0 || *s > 24 * 3600) {
    return Fail(fmt::format(
        "invalid --wait {}: a whole number of seconds, minutes or hours up to a day, such as "
        "30s, 10m or 1h",
        base::Quote(joinWait)));
  }
  return std::chrono::seconds(*s);
}

Status runRefresh(Command& cmd) {
  // `joinInterface` holds the default name even when the flag is absent. Passing an empty name
  // then keeps that default from looking like the user's choice.
  auto refreshed = join::Refresh(cmd.Given("interface") ? joinInterface : "");
  if (!refreshed) return Fail(refreshed.error());
  size_t failed = 0;
  for (const join::Refreshed& r : *refreshed) {
    // One enrolment's failure does not stop the report on the others; it is counted, and the count
    // decides the command's result below.
    if (r.error) {
      ++failed;
      fmt::print(stderr, "{}: {}\n", r.interface, r.error->Message());
      continue;
    }
    if (r.applied == join::Applied::kNothing) {
      fmt::print("{}: configuration unchanged\n", r.interface);
      continue;
    }
    fmt::print("{}: the hub's configuration for {} {} changed:\n", r.interface, r.peer_type,
               base::Quote(r.name));
    for (const std::string& line : r.removed) fmt::print("  - {}\n", line);
    for (const std::string& line : r.added) fmt::print("  + {}\n", line);
    switch (r.applied) {
      case join::Applied::kNothing:
      case join::Applied::kWritten:
        fmt::print("  written; nothing to put in effect now\n");
        break;
      case join::Applied::kSynced:
        fmt::print("  put in effect without a drop: {}\n", r.commands);
        break;
      case join::Applied::kRestarted:
        fmt::print("  put in effect by bringing {} up again: {}\n", r.interface, r.commands);
        break;
    }
  }
  // With one failure among three, the other two are still reported above, yet the command fails
  // with "1 of 3", so a script or timer running it notices.
  if (failed > 0) {
    return Fail(
        fmt::format("{} of {} enrolments could not be refreshed", failed, refreshed->size()));
  }
  return {};
}

// Forgets enrolments and tells what stays behind. As in `runRefresh`, the interface is passed on
// only when the flag was given. Having nothing to forget counts as success, so a reset can be
// repeated.
Status runReset(Command& cmd) {
  auto forgotten = join::Reset(cmd.Given("interface") ? joinInterface : "");
  if (!forgotten) return Fail(forgotten.error());
  if (forgotten->empty()) {
    fmt::print("No enrolment to forget.\n");
    return {};
  }
  for (const join::Forgotten& f : *forgotten) {
    // Left out when the state names no member; otherwise it reads like ` as venue "north"`.
    const std::string who =
        f.peer_type.empty() ? "" : fmt::format(" as {} {}", f.peer_type, base::Quote(f.name));
    // An enrolment without an interface has no tunnel here to speak of, so the advice about the
    // configuration file and `wg-quick` is left out.
    if (f.interface.empty()) {
      fmt::print("Forgot an enrolment{} for another device ({}).\n", who, f.path);
      continue;
    }
    fmt::print(
        "Forgot the enrolment of {}{} ({}).\n"
        "  /etc/wireguard/{}.conf and the interface {} are left as they are: `corvane join "
        "--force` replaces them, `wg-quick down {}` takes the tunnel down.\n",
        f.interface, who, f.path, f.interface, f.interface, f.interface);
  }
  return {};
}

// Sorts the command line into one of three ways: refresh or reset, the shared API token, or an
// invitation. It fills the options for the last two and hands them to `join::Join`. Combinations
// that make no sense are refused before that call, so a mistyped command registers nothing.
Status runJoin(Command& cmd, const std::vector<std::string>& args) {
  const int modes = joinRefresh + joinReset;
  // Either flag alone chooses the way of the API token, so that half a pair gets the message
  // naming everything that way needs, not one about a missing invitation.
  const bool shared = cmd.Given("api-url") || cmd.Given("token-file");
  if (modes > 1) return Fail("--refresh and --reset cannot be given together");
  if (modes == 1) {
    if (!args.empty() || shared || joinPrint || cmd.Given("output-file")) {
      return Fail(fmt::format("--{} takes no invitation, member or --print/--output-file",
                              joinRefresh ? "refresh" : "reset"));
    }
    return joinRefresh ? runRefresh(cmd) : runReset(cmd);
  }
  join::JoinOptions o;
  if (shared) {
    if (!cmd.Given("api-url") || !cmd.Given("token-file") || args.size() != 2) {
      return Fail(
          "with the API token, join takes --api-url, --token-file and the member's kind and "
          "name: corvane join --api-url URL --token-file FILE KIND NAME");
    }
    auto token = readToken(joinTokenFile);
    if (!token) return Fail(token.error());
    o.api_url = joinAPIURL;
    o.api_token = std::move(*token);
    o.peer_type = args[0];
    o.name = args[1];
    o.location = venueLocation;
    o.guard_type = venueGuard;
    o.subnet = venueLAN;
  } else {
    if (args.size() != 1) {
      return Fail(
          "join takes an invitation file (or - to read it from standard input), or --api-url, "
          "--token-file and the member's kind and name");
    }
    // Refused instead of ignored: on this way nothing copies these flags into the options, and the
    // user would believe they had counted.
    if (cmd.Given("location") || cmd.Given("guard") || cmd.Given("lan")) {
      return Fail("--location, --guard and --lan go with --api-url: an invitation holds them");
    }
    auto inv = readInvitation(args[0]);
    if (!inv) return Fail(inv.error());
    o.invitation = std::move(*inv);
  }
  // Only the way of the API token reaches this with no invitation set. There `quennet` with
  // `--lan`, for one, is refused.
  if (!o.invitation && o.peer_type != "venue" &&
      (cmd.Given("location") || cmd.Given("guard") || cmd.Given("lan"))) {
    return Fail("--location, --guard and --lan describe a venue only");
  }
  if (auto s = CheckOutputFile(joinOutputFile); !s) return s;
  // `--output-file` implies `print`; whether `output` is empty then tells the standard output from
  // a file.
  o.print = joinPrint || cmd.Given("output-file");
  o.output = joinOutputFile;
  if (o.print && cmd.Given("interface")) {
    return Fail("--interface has no use with --print or --output-file: nothing is brought up here");
  }
  o.interface = joinInterface;
  o.force = joinForce;
  auto approval = waitFlag(cmd, o.approval_wait);
  auto tunnel = waitFlag(cmd, o.tunnel_wait);
  // The error is taken from whichever parse failed, the approval's first, since asking a result
  // that holds a value for its error is not allowed.
  if (!approval || !tunnel) return Fail((approval ? tunnel.error() : approval.error()));
  o.approval_wait = *approval;
  o.tunnel_wait = *tunnel;

  // A configuration printed goes to the standard output, so the steps go to the error stream.
  const bool to_stdout = o.print && o.output.empty();
  Teller teller(to_stdout ? stderr : stdout);
  if (to_stdout) {
    o.deliver = [](const std::string& conf) { return WriteStdout(conf); };
  }
  // An invitation carries its own kind, name and URL; otherwise they come from the command line.
  // They are used for the messages only: `Join` gets `o` itself.
  const std::string peer_type = o.invitation ? o.invitation->peer_type : o.peer_type;
  const std::string name = o.invitation ? o.invitation->name : o.name;
  const std::string url = o.invitation ? o.invitation->api_url : o.api_url;
  const std::string member = fmt::format("{} {}", peer_type, base::Quote(name));
  auto joined = join::Join(o, teller.Progress(member, url));
  // `Join` can fail in the middle of a wait, with no step's line to replace the count.
  teller.Clear();
  if (!joined) return Fail(joined.error());
  if (!o.print) {
    teller.Line(fmt::format("Joined: {} has {} and reaches the hub {} through {} ({}).", member,
                            joined->address, joined->hub_address, joined->interface,
                            joined->hub_endpoint));
  } else if (!o.output.empty()) {
    teller.Line(fmt::format(
        "The configuration of {} ({}, hub at {}) is in {}: carry it to the device. Its private "
        "key is there and nowhere else.",
        member, joined->address, joined->hub_endpoint, o.output));
  } else {
    teller.Line(fmt::format(
        "The configuration of {} ({}, hub at {}) is printed above; its private key is in it "
        "and nowhere else.",
        member, joined->address, joined->hub_endpoint));
  }
  return {};
}

}  // namespace

// The kinds of use share one set of flags, and `runJoin` checks which go together. It also counts
// the arguments, since the number depends on the way: one for an invitation, two with the API
// token, none for `--refresh` and `--reset`.
Command joinCmd{
    .use = "join [<invitation file> | <kind> <name>]",
    .short_desc = "Enrol this machine as a member: key, registration, configuration and tunnel",
    .long_desc =
        "Enrols this machine in the network with an invitation file (or - to read it from "
        "standard input), or with the shared API token (--api-url, --token-file and the "
        "member's kind and name): makes the member's key pair here, registers, installs "
        "/etc/wireguard/<interface>.conf, brings the tunnel up and checks that the hub answers "
        "through it. Run again after any failure, it goes on with the same key and request. "
        "--print or --output-file hands the completed configuration over for a device that is not "
        "this machine; --refresh keeps an enrolment current; --reset forgets it. Its state is "
        "kept in /var/lib/corvane-join ($CORVANE_JOIN_DIR).",
    .run = runJoin,
    .flags = {{.name = "interface",
               .help = "the tunnel's interface name",
               .target = &joinInterface,
               .default_value = join::kDefaultInterface},
              {.name = "print",
               .help = "print the completed configuration instead of bringing a tunnel up",
               .target = &joinPrint},
              OutputFileFlag(&joinOutputFile,
                             "write the completed configuration to this file (0600) instead"),
              {.name = "wait",
               .help = "how long to wait for the approval (default 10m) and for the tunnel "
                       "(default 30s), e.g. 45s, 5m, 1h",
               .target = &joinWait},
              {.name = "force",
               .help = "replace a configuration file that corvane join did not write",
               .target = &joinForce},
              {.name = "refresh",
               .help = "download the configuration again and apply what changed",
               .target = &joinRefresh},
              {.name = "reset",
               .help = "forget the enrolment (its state only; the tunnel stays as it is)",
               .target = &joinReset},
              {.name = "api-url",
               .help = "the API to register at with the shared token, e.g. "
                       "https://hub.example.com:8443",
               .target = &joinAPIURL},
              {.name = "token-file",
               .help = "file holding the API token (with --api-url)",
               .target = &joinTokenFile},
              {.name = "location",
               .help = "venue location (with --api-url)",
               .target = &venueLocation},
              GuardFlag("venue guard type: omada, citymesh, or linuxvm (with --api-url)", false),
              {.name = "lan",
               .help = "a venue's LAN CIDR instead of its slot's (with --api-url)",
               .target = &venueLAN}},
};

}  // namespace corvane::cli
