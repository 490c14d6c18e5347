// The member commands that change one member in place, for any kind: disable, enable, rekey,
// set.
// Each holds the inventory lock from its load to its save and prints nothing before the save.
#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "cli/member_kinds.h"
#include "cli/members.h"
#include "cli/root.h"
#include "keygen/keygen.h"
#include "mesh/kind.h"

namespace corvane::cli {

using base::Fail;
using base::Status;

// Target of rekey's own-key option; runRekey uses it only when the public-key flag was given and
// otherwise takes the public half of a generated pair.
std::string rekeyPublicKey;

// Tells a flag given with an empty value from one left out, which the target string alone cannot;
// a name the command does not declare counts as not given.
bool given(const Command& cmd, std::string_view name) {
  for (const Flag& f : cmd.flags) {
    if (f.name == name) return f.changed;
  }
  return false;
}

// Reads the record through the pointers in `member` at the moment of the call, so it must run
// after the change and while the mesh is still alive. An empty `private_key` leaves out the
// private key block.
std::string report(const MemberKind& kind, const Found& member, std::string_view done,
                   std::string_view private_key) {
  std::string out = fmt::format("{} {}:\n{}  Public key: {}\n", kind.noun, done, member.fields(),
                                *member.public_key);
  if (!private_key.empty()) {
    out += fmt::format("\nPrivate key ({}):\n  {}\n", kind.private_key_use, private_key);
  }
  return out;
}

Status runDisable(const MemberKind& kind, const std::string& arg, bool disabled) {
  auto locked = loadMeshForUpdate(getMeshPath());
  if (!locked) return Fail(locked.error());
  // This changes only the loaded mesh: an error here returns before Save, and the inventory keeps
  // its state.
  if (auto s = kind.set_disabled(locked->mesh, arg, disabled); !s) return s;
  if (auto s = locked->mesh.Save(); !s) return s;
  fmt::print("{} {} {} (run \"corvane apply\" to {} wg0).\n", kind.noun, base::Quote(arg),
             disabled ? "disabled" : "enabled",
             disabled ? "take its peer and routes off" : "put its peer and routes back on");
  return {};
}

// The old key works until the next apply.
Status runRekey(const MemberKind& kind, Command& cmd, const std::string& arg) {
  const bool own = given(cmd, "public-key");
  // Checked before the lock is taken, so a malformed key fails without loading the inventory.
  // Testing `own` rather than an empty string means an empty key is refused instead of quietly
  // producing a new pair.
  if (own && !mesh::IsWireGuardKey(rekeyPublicKey)) {
    return Fail(fmt::format(
        "invalid public key {}: a WireGuard public key is 44 characters of base64 (32 bytes)",
        base::Quote(rekeyPublicKey)));
  }
  auto locked = loadMeshForUpdate(getMeshPath());
  if (!locked) return Fail(locked.error());
  mesh::Mesh& m = locked->mesh;
  auto member = kind.find(m, arg);
  if (!member) return Fail(member.error());
  // With the operator's own key the private half stays empty, so the report shows none.
  keygen::KeyPair keys{.private_key = "", .public_key = rekeyPublicKey};
  if (own) {
    // Compared before the KeyHolder lookup, so that giving a member its present key gets this
    // message and not one about another holder.
    if (*member->public_key == keys.public_key) {
      return Fail(fmt::format("{} {} already has that public key", mesh::KindName(kind.kind),
                              base::Quote(arg)));
    }
    if (std::string holder = m.KeyHolder(keys.public_key); !holder.empty()) {
      return Fail(fmt::format("that public key is already used by {}", holder));
    }
  } else {
    auto made = keygen::Generate();
    if (!made) return Fail(base::Wrap("generating keypair", made.error()));
    keys = *made;
  }
  *member->public_key = keys.public_key;
  // Built after the assignment above, so it shows the new public key.
  std::string text = report(kind, *member, "rekeyed", keys.private_key);
  text += member->disabled
              ? fmt::format(
                    "\n{} {} is disabled: its new key goes on wg0 once it is enabled and "
                    "applied.\n",
                    kind.noun, base::Quote(arg))
              : "\nRun \"corvane apply\" to put the new key on wg0; until then the old key still "
                "connects.\n";
  // If this fails, the generated private key is never shown, as the inventory does not hold its
  // public half.
  if (auto s = m.Save(); !s) return s;
  fmt::print("{}", text);
  return {};
}

Status runSet(const MemberKind& kind, Command& cmd, const std::string& arg) {
  if (std::ranges::none_of(cmd.flags, &Flag::changed)) {
    std::string names;
    for (size_t i = 0; i < cmd.flags.size(); ++i) {
      // The separator goes before each name but the first: flags a, b and c give "--a, --b or
      // --c", two give "--a or --b".
      names += i == 0 ? "" : i + 1 == cmd.flags.size() ? " or " : ", ";
      names += "--";
      names += cmd.flags[i].name;
    }
    return Fail(fmt::format("nothing to change: give {}", names));
  }
  // For a venue this covers the flag values as well as the name, before the lock is taken.
  if (auto s = kind.check(arg); !s) return s;
  auto locked = loadMeshForUpdate(getMeshPath());
  if (!locked) return Fail(locked.error());
  mesh::Mesh& m = locked->mesh;
  auto note = kind.set(m, arg, cmd);
  if (!note) return Fail(note.error());
  // Looked up after the change, so the report shows the new fields; the note from `set`, which may
  // be empty, follows it.
  auto member = kind.find(m, arg);
  if (!member) return Fail(member.error());
  std::string text = report(kind, *member, "updated", "") + *note;
  if (auto s = m.Save(); !s) return s;
  fmt::print("{}", text);
  return {};
}

}  // namespace corvane::cli
