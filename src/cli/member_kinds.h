// What sets the member kinds (venue, quennet, brimlet) apart, as the table in member_kinds.cpp
// describes each: what the member commands of members.cpp are driven by.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "cli/command.h"
#include "cli/output.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"

namespace corvane::cli {

// A member found, or just added, for a change: where its public key is kept, and its lines above
// the public key as `add` prints them. Valid until the member's list next changes.
struct Found {
  std::string* public_key;
  std::function<std::string()> fields;
  bool disabled = false;
};

// What sets one member kind's commands apart from the others'.
struct MemberKind {
  mesh::Kind kind;  // whose name (mesh::KindName) is also the command group's
  const char* group_short;
  const char* arg;     // the positional argument as the use lines show it
  const char* member;  // "venue", "Quennet unit": the member as command descriptions name it
  const char* add_short;
  const char* list_short;
  const char* config_short;
  const char* remove_short;
  std::vector<Flag> add_flags{};
  std::vector<std::string> list_header;
  const char* empty_message;
  const char* noun;             // "Venue": the member as the messages of add, remove, ... name it
  const char* private_key_use;  // where the private key goes, as add's report says it
  std::vector<Format> config_formats;  // the texts its configuration comes in, the default first
  // Refuses values that would add lines to a configuration file.
  base::Status (*check)(const std::string& arg);
  base::Result<Found> (*add)(mesh::Mesh& m, const std::string& arg);
  // The flags of `set`, which changes the fields the operator chooses; none where the kind has
  // no such field (and no set command).
  const char* set_short = nullptr;
  std::vector<Flag> set_flags{};
  // Changes the fields of the member whose flags `cmd` was given; returns a note for the
  // report, or fails and changes nothing.
  base::Result<std::string> (*set)(mesh::Mesh& m, const std::string& arg, Command& cmd) = nullptr;

  // The rest follows from the kind's record type (member_kinds.cpp fills it in, the same way
  // for every kind).
  base::Result<Found> (*find)(mesh::Mesh& m, const std::string& arg) = nullptr;
  // The list's rows: the name or id (with " (disabled)" for a disabled member), the kind's
  // columns, the short public key.
  std::vector<std::vector<std::string>> (*rows)(const mesh::Mesh& m) = nullptr;
  // One JSON object per record, in inventory order, keys as in mesh.yaml (so "disabled": true
  // only for a disabled member) and the key whole.
  void (*json)(base::JsonWriter& w, const mesh::Mesh& m) = nullptr;
  // The members' names or ids, each with whether it is disabled, in inventory order.
  std::vector<std::pair<std::string, bool>> (*keys)(const mesh::Mesh& m) = nullptr;
  base::Status (*remove)(mesh::Mesh& m, const std::string& arg) = nullptr;
  base::Status (*set_disabled)(mesh::Mesh& m, const std::string& arg, bool disabled) = nullptr;
};

// The three kinds, in the order of the inventory's lists.
std::span<const MemberKind> MemberKinds();
// The table's entry for `kind`.
const MemberKind& MemberKindOf(mesh::Kind kind);

}  // namespace corvane::cli
