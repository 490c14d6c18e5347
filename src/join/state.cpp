// The enrolment state files: a YAML record each, in the layout of corvane's other files.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/digest.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/yaml_record.h"
#include "join/state_internal.h"

namespace corvane::base::yaml {

template <>
struct Schema<join::Enrollment> {
  using E = join::Enrollment;
  static constexpr Field<E> fields[] = {
      Member<&E::machine_id>("machine_id"),
      Member<&E::api_url>("api_url"),
      Member<&E::pin>("pin", Omit::kEmpty),
      Member<&E::peer_type>("peer_type"),
      Member<&E::name>("name"),
      Member<&E::location>("location", Omit::kEmpty),
      Member<&E::guard_type>("guard_type", Omit::kEmpty),
      Member<&E::subnet>("subnet", Omit::kEmpty),
      Member<&E::interface>("interface", Omit::kEmpty),
      Member<&E::private_key>("private_key"),
      Member<&E::public_key>("public_key"),
      Member<&E::invitation>("invitation", Omit::kEmpty),
      Member<&E::invitation_token>("invitation_token", Omit::kEmpty),
      Member<&E::invitation_expires_at>("invitation_expires_at", Omit::kEmpty),
      Member<&E::request>("request", Omit::kEmpty),
      Member<&E::request_token>("request_token", Omit::kEmpty),
      Member<&E::config_written>("config_written", Omit::kEmpty),
      Member<&E::created_at>("created_at"),
  };
};

}  // namespace corvane::base::yaml

namespace corvane::join {

using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kSuffix = ".yaml";

// A state file is small; anything larger is not one.
constexpr size_t kMaxStateBytes = 64 * 1024;

}  // namespace

std::string StateDir() {
  if (const char* dir = std::getenv("CORVANE_JOIN_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (::geteuid() == 0) return "/var/lib/corvane-join";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return base::JoinPath(state, "corvane-join");
  }
  const char* home = std::getenv("HOME");
  return base::JoinPath(home != nullptr && *home != '\0' ? home : "/", ".local/state/corvane-join");
}

std::string InterfaceStatePath(const std::string& dir, const std::string& iface) {
  return base::JoinPath(dir, iface + std::string(kSuffix));
}

std::string PrintStatePath(const std::string& dir, const std::string& api_url,
                           const std::string& peer_type, const std::string& name) {
  // Names may hold any character but control characters: the file is named by a digest. No
  // interface name is that long, so the two kinds of state file never meet.
  const std::string digest = base::Sha256Hex(api_url + "\n" + peer_type + "\n" + name);
  return base::JoinPath(dir,
                        "print-" + peer_type + "-" + digest.substr(0, 16) + std::string(kSuffix));
}

std::string MachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = base::ReadFile(path, 4096);
    if (!text) continue;
    const std::string_view id =
        base::TrimSpace(std::string_view(*text).substr(0, text->find('\n')));
    if (!id.empty()) return std::string(id);
  }
  return "";
}

Result<base::FileLock> LockStateDir(const std::string& dir) {
  if (auto s = base::MkdirAll(dir, 0700); !s)
    return Fail(base::Wrap("creating state directory", s.error()));
  auto lock = base::FileLock::AcquireDirectory(dir);
  if (!lock) return Fail(base::Wrap("locking state directory", lock.error()));
  return lock;
}

Result<std::optional<Enrollment>> LoadEnrollment(const std::string& path) {
  auto text = base::ReadFile(path, kMaxStateBytes + 1, base::Place::kPrivateDir);
  if (!text && text.error().Errno() == ENOENT) return std::optional<Enrollment>();
  const std::string what = "reading enrolment state " + path;
  if (!text) return Fail(base::Wrap(what, text.error()));
  if (text->size() > kMaxStateBytes) return Fail(what + ": larger than 64 KiB");
  Enrollment e;
  if (auto s = base::yaml::Decode(*text, e); !s) return Fail(base::Wrap(what, s.error()));
  return std::optional<Enrollment>(std::move(e));
}

Status SaveEnrollment(const Enrollment& e, const std::string& path) {
  auto text = base::yaml::Encode(e);
  if (!text) return Fail(base::Wrap("writing enrolment state", text.error()));
  return base::WriteOwnerOnly(path, *text, "writing enrolment state", base::Place::kPrivateDir);
}

Result<std::vector<std::string>> StateFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return Fail(base::SystemError("reading " + dir, errno));
  }
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // Temporary files of a save in progress start with a dot.
    if (name.starts_with('.') || !name.ends_with(kSuffix)) continue;
    out.push_back(base::JoinPath(dir, name));
  }
  ::closedir(d);
  std::ranges::sort(out);
  return out;
}

}  // namespace corvane::join
