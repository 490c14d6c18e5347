// The standby record beside the inventory: reading and writing it, and the age check of a
// takeover.
#include "wireguard/standby.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/yaml_record.h"

namespace corvane::base::yaml {

// Ties the standby record to its YAML form and uses it to guard takeovers. A change goes through
// load, edit and save, with the record's path derived from the inventory's. The age check compares
// the inventory's modification time with the one noted at the last apply, so it can refuse only
// once an apply has been noted.
template <>
struct Schema<wireguard::StandbyState> {
  using S = wireguard::StandbyState;
  static constexpr Field<S> fields[] = {
      Member<&S::role>("role"),
      Member<&S::since>("since"),
      Member<&S::applied>("applied", Omit::kEmpty),
      Member<&S::reason>("reason", Omit::kEmpty),
      Member<&S::takeover_failed>("takeover_failed", Omit::kEmpty),
  };
};

}  // namespace corvane::base::yaml

namespace corvane::wireguard {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

std::string StandbyPath(const std::string& mesh_path) {
  return base::JoinPath(base::DirName(mesh_path), kStandbyFile);
}

Result<std::optional<StandbyState>> LoadStandby(const std::string& mesh_path) {
  const std::string path = StandbyPath(mesh_path);
  // No file is a success holding an empty optional, so callers test two layers: the result for
  // failure, then the optional for membership.
  if (!base::Exists(path)) return std::optional<StandbyState>{};
  auto text = base::ReadFile(path, std::numeric_limits<size_t>::max(), base::Place::kPrivateDir);
  if (!text) return Fail(Wrap("reading standby state", text.error()));
  StandbyState state;
  if (auto s = base::yaml::Decode(*text, state); !s) {
    return Fail(Wrap("reading standby state", s.error()));
  }
  // An empty role fails here too, so a loaded state holds one of the three names.
  if (state.role != kPrimary && state.role != kBackup && state.role != kFault) {
    return Fail(fmt::format("reading standby state: unknown role \"{}\"", state.role));
  }
  return std::optional<StandbyState>{std::move(state)};
}

Status SaveStandby(const std::string& mesh_path, const StandbyState& state) {
  auto text = base::yaml::Encode(state);
  if (!text) return Fail(Wrap("writing standby state", text.error()));
  if (auto s = base::WriteFileAtomic(StandbyPath(mesh_path), *text,
                                     {.create_mode = 0600, .place = base::Place::kPrivateDir});
      !s) {
    return Fail(Wrap("writing standby state", s.error()));
  }
  return {};
}

Status CheckNotOlder(const std::string& mesh_path, const StandbyState& state) {
  auto modified = base::ModificationTime(mesh_path);
  if (!modified) return Fail(modified.error());
  // Only a strictly older file is refused. With an apply noted for 12:00, a file from 11:59 fails,
  // while one from 12:00 or later passes. A zero time means there is nothing to compare with.
  if (state.applied.IsZero() || !modified->Before(state.applied)) return {};
  return Fail(fmt::format(
      "refusing to take over: mesh.yaml (modified {}) is older than this host's last apply (of "
      "mesh.yaml modified {}); the files are kept as they are",
      base::FormatRFC3339(*modified), base::FormatRFC3339(state.applied)));
}

Status NoteApply(const std::string& mesh_path, const base::Time& modified) {
  auto state = LoadStandby(mesh_path);
  if (!state) return Fail(state.error());
  // The outer check caught failures; this one tests the optional inside. Returning here keeps a
  // host outside a pair from gaining a record.
  if (!*state) return {};
  (*state)->applied = modified;
  return SaveStandby(mesh_path, **state);
}

}  // namespace corvane::wireguard
