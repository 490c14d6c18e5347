// Keeping enrolments current, and forgetting them.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "join/hub_internal.h"
#include "join/join.h"
#include "join/join_internal.h"
#include "join/state_internal.h"
#include "wireguard/apply.h"
#include "wireguard/member.h"

namespace corvane::join {

using base::Fail;
using base::Result;
using base::Status;

namespace detail {

namespace {

// `line` as a change shows it: a private key's value left out.
std::string shown(std::string_view line) {
  const std::string_view key = base::TrimSpace(line.substr(0, line.find('=')));
  if (line.find('=') != std::string_view::npos && base::EqualFoldASCII(key, "PrivateKey")) {
    return "PrivateKey = (not shown)";
  }
  return std::string(line);
}

}  // namespace

LineChanges DiffLines(std::string_view before, std::string_view after) {
  std::vector<std::string_view> a, b;
  for (std::string_view line : base::Lines(before)) a.push_back(line);
  for (std::string_view line : base::Lines(after)) b.push_back(line);
  // common[i][j]: the length of the longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  LineChanges out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      out.added.push_back(shown(b[j++]));
    } else {
      out.removed.push_back(shown(a[i++]));
    }
  }
  return out;
}

}  // namespace detail

namespace {

// The state files a refresh or reset works on (that of `iface`, or every one), under the state
// directory's lock.
struct States {
  base::FileLock lock{};
  std::string dir{};
  std::vector<std::string> paths{};
};

Result<States> lockStates(const std::string& iface) {
  States states{.dir = StateDir()};
  auto lock = LockStateDir(states.dir);
  if (!lock) return Fail(lock.error());
  states.lock = std::move(*lock);
  if (iface.empty()) {
    auto files = StateFiles(states.dir);
    if (!files) return Fail(files.error());
    states.paths = std::move(*files);
  } else if (const std::string path = InterfaceStatePath(states.dir, iface); base::Exists(path)) {
    states.paths.push_back(path);
  }
  return states;
}

Status refreshOne(const Enrollment& e, const std::string& path, Refreshed& r) {
  if (auto copied = detail::Copied(e, path)) return Fail(*copied);
  const HubAPI api{.url = e.api_url, .pin = e.pin};
  auto answer = GetOfRequest(api, e.request_token, "config");
  if (!answer) return Fail(answer.error());
  if (answer->status == 410 || answer->status == 403 || answer->status == 404) {
    return Fail(fmt::format("the hub gives no configuration to {} ({}): {} left as it is",
                            detail::Member(e), answer->Error(), e.interface));
  }
  if (answer->status != 200) return Fail(detail::Refused(*answer, e));
  auto conf = detail::Completed(*answer, e);
  if (!conf) return Fail(conf.error());
  const std::string file = wireguard::MemberConfPath(e.interface);
  auto current = base::ReadFileOrEmpty(file);
  if (!current) return Fail(current.error());
  if (*current == *conf) return {};

  detail::LineChanges changes = detail::DiffLines(*current, *conf);
  r.removed = std::move(changes.removed);
  r.added = std::move(changes.added);
  if (auto s = wireguard::WriteMemberConf(e.interface, *conf); !s) return s;
  r.applied = Applied::kWritten;
  if (!wireguard::interfaceExists(e.interface)) return {};
  switch (current->empty() ? wireguard::ConfChange::kInterface
                           : wireguard::CompareConf(*current, *conf)) {
    case wireguard::ConfChange::kNone:
      break;
    case wireguard::ConfChange::kPeers:
      if (auto s = wireguard::SyncPeers(e.interface); !s) return s;
      r.applied = Applied::kSynced;
      r.commands = "wg syncconf " + e.interface;
      break;
    case wireguard::ConfChange::kInterface: {
      auto again = wireguard::Restart(e.interface);
      if (!again) return Fail(base::Wrap("bringing " + e.interface + " up again", again.error()));
      r.applied = Applied::kRestarted;
      r.commands = *again;
      break;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Refreshed>> Refresh(const std::string& interface) {
  auto states = lockStates(interface);
  if (!states) return Fail(states.error());
  std::vector<Refreshed> out;
  for (const std::string& path : states->paths) {
    auto loaded = LoadEnrollment(path);
    if (!loaded) {
      out.push_back(Refreshed{.interface = path, .error = loaded.error()});
      continue;
    }
    if (!*loaded) continue;
    const Enrollment& e = **loaded;
    // Only enrolments that brought up an interface; one still under way is finished by join.
    if (e.interface.empty() || e.request_token.empty() || !e.config_written) continue;
    Refreshed& r = out.emplace_back(
        Refreshed{.interface = e.interface, .peer_type = e.peer_type, .name = e.name});
    if (auto s = refreshOne(e, path, r); !s) r.error = s.error();
  }
  if (out.empty()) {
    return Fail(fmt::format("no enrolment {}to refresh in {}: `corvane join` enrols this machine",
                            interface.empty() ? "" : "of " + interface + " ", states->dir));
  }
  return out;
}

Result<std::vector<Forgotten>> Reset(const std::string& interface) {
  auto states = lockStates(interface);
  if (!states) return Fail(states.error());
  std::vector<Forgotten> out;
  for (const std::string& path : states->paths) {
    Forgotten& f = out.emplace_back(Forgotten{.path = path});
    // A state that cannot be read any more is forgotten all the same.
    if (auto loaded = LoadEnrollment(path); loaded && *loaded) {
      f.interface = (*loaded)->interface;
      f.peer_type = (*loaded)->peer_type;
      f.name = (*loaded)->name;
    }
    if (auto s = base::RemoveFile(path); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace corvane::join
