// The wording of join's failures: what each most likely means, and what the member's operator
// (or the hub's) can do about it.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "join/join.h"
#include "join/join_internal.h"

namespace corvane::join {

namespace detail {

std::string Member(const Enrollment& e) {
  return fmt::format("{} {}", e.peer_type, base::Quote(e.name));
}

std::string ResetCommand(const Enrollment& e) {
  return e.interface.empty() || e.interface == kDefaultInterface
             ? "corvane join --reset"
             : "corvane join --reset --interface " + e.interface;
}

std::optional<base::Error> Expired(const Enrollment& e, const base::Time& now) {
  if (e.invitation_token.empty() || now.unix < e.invitation_expires_at.unix) return std::nullopt;
  base::Time at = e.invitation_expires_at;
  at.nanos = 0;
  return base::Error(fmt::format(
      "invitation {} expired at {} before it was used: ask the operator for a new one (on the "
      "hub: corvane invite {} {})",
      e.invitation, base::FormatRFC3339(at), e.peer_type, base::ShellWord(e.name)));
}

base::Error Refused(const Answer& answer, const Enrollment& e) {
  const std::string why = answer.Error();
  // The hub's own words in parentheses, when it gave any.
  const std::string said = why.empty() ? "" : " (" + why + ")";
  switch (answer.status) {
    case 401:
      if (!e.invitation.empty()) {
        return base::Error(fmt::format(
            "the hub does not take invitation {}: most likely it was used already (by another "
            "machine, or with its curl line) or revoked. On the hub, `corvane invite list --all` "
            "shows what became of it, and `corvane invite {} {}` makes a new one; this machine "
            "keeps its key for it",
            e.invitation, e.peer_type, base::ShellWord(e.name)));
      }
      return base::Error(
          fmt::format("the hub refused the API token{}: --token-file must hold the hub's "
                      "CORVANE_API_TOKEN (in its /etc/default/corvane)",
                      said));
    case 400:
    case 409: {
      std::string text = fmt::format("the hub refused the registration of {}: {}", Member(e), why);
      if (why.starts_with("pending request already exists")) {
        text +=
            ". If an earlier `corvane join` filed it and lost the answer, the operator deletes "
            "that request (corvane requests list, then corvane requests delete ID) and you run "
            "`corvane join` again";
      }
      return base::Error(text);
    }
    case 429:
      return base::Error(
          fmt::format("the hub turns this machine away for now{}: try again later", said));
    default:
      return base::Error(fmt::format(
          "the hub's API answered {}{}; the hub's log (journalctl -u corvane-serve.service) "
          "tells why",
          answer.status, said));
  }
}

std::optional<base::Error> Copied(const Enrollment& e, const std::string& path) {
  const std::string here = MachineID();
  if (e.machine_id == here) return std::nullopt;
  return base::Error(fmt::format(
      "the enrolment state {} was made on another machine (machine id {}, this one is {}): a "
      "copied system must not take that machine's identity. Start afresh with `{}`, then join "
      "with a new invitation",
      path, e.machine_id.empty() ? "unknown" : e.machine_id, here.empty() ? "unknown" : here,
      ResetCommand(e)));
}

base::Error Gone(std::string_view status, const Enrollment& e) {
  if (status == "removed") {
    return base::Error(fmt::format(
        "the hub no longer has {} in its inventory (the operator removed it): ask the operator; "
        "to join anew, start afresh with `{}`",
        Member(e), ResetCommand(e)));
  }
  if (status == "disabled") {
    return base::Error(fmt::format(
        "the hub has disabled {}: its tunnel carries nothing until the operator enables it again "
        "(corvane {} enable {})",
        Member(e), e.peer_type, base::ShellWord(e.name)));
  }
  return base::Error(fmt::format("the hub says request {} is {}", e.request, base::Quote(status)));
}

}  // namespace detail

}  // namespace corvane::join
