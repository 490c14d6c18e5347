// The venue, quennet and brimlet command groups: one implementation of add, list, config,
// remove, disable, enable, rekey and set for the three kinds, driven by the table of what sets
// them apart (member_kinds.cpp). The commands that change a member hold the inventory lock from
// their load to their save and print nothing before the save.
#include "cli/members.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/cidr.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/member_config.h"
#include "cli/member_kinds.h"
#include "cli/output.h"
#include "cli/root.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"
#include "mesh/reach.h"
#include "mesh/rules.h"

namespace corvane::cli {

std::string ShortKey(const std::string& key) {
  return key.size() > 12 ? key.substr(0, 12) + "..." : key;
}

std::string venueLocation;
std::string venueGuard;
std::string venueLAN;
bool venuePublicLAN = false;

Flag PublicLANFlag() {
  return {.name = "allow-public-lan",
          .help =
              "let --lan name a public range (not 10/8, 172.16/12, 192.168/16, 100.64/10 or "
              "fc00::/7), whose traffic the hub then sends to this venue",
          .target = &venuePublicLAN};
}

mesh::LANScope VenueLANScope() {
  return venuePublicLAN ? mesh::LANScope::kPublic : mesh::LANScope::kOperator;
}

Flag GuardFlag(const char* help, bool required) {
  return {.name = "guard",
          .help = help,
          .target = &venueGuard,
          .required = required,
          .values = {mesh::kGuardTypes.begin(), mesh::kGuardTypes.end()}};
}

std::vector<Flag> VenueFlags() {
  return {{.name = "location",
           .help = "venue location (required)",
           .target = &venueLocation,
           .required = true},
          GuardFlag("guard type: omada, citymesh, or linuxvm (required)", true),
          {.name = "lan",
           .help = "override auto-assigned LAN CIDR (e.g. 172.16.0.0/16)",
           .target = &venueLAN},
          PublicLANFlag()};
}

namespace {

using base::Fail;
using base::Status;

std::string rekeyPublicKey;  // --public-key of the rekey commands

// The member under a heading ("Venue added:"), as add reports it: its fields, its public key,
// then the private key, when there is one to hand over.
std::string report(const MemberKind& kind, const Found& member, std::string_view done,
                   std::string_view private_key) {
  std::string out = fmt::format("{} {}:\n{}  Public key: {}\n", kind.noun, done, member.fields(),
                                base::Printable(*member.public_key));
  if (!private_key.empty()) {
    out += fmt::format("\nPrivate key ({}):\n  {}\n", kind.private_key_use, private_key);
  }
  return out;
}

// disable and enable: the member's state changed, saved, and reported with a reminder to apply.
Status runDisable(const MemberKind& kind, const std::string& arg, bool disabled) {
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return Fail(locked.error());
  if (auto s = kind.set_disabled(locked->mesh, arg, disabled); !s) return s;
  if (auto s = locked->mesh.Save(); !s) return s;
  fmt::print("{} {} {} (run \"corvane apply\" to {} wg0).\n", kind.noun, base::Quote(arg),
             disabled ? "disabled" : "enabled",
             disabled ? "take its peer and routes off" : "put its peer and routes back on");
  return {};
}

// rekey: a new key pair made here, or with --public-key one that the member made itself. The
// old key works until the next apply.
Status runRekey(const MemberKind& kind, Command& cmd, const std::string& arg) {
  const bool own = cmd.Given("public-key");
  if (own && !mesh::IsWireGuardKey(rekeyPublicKey)) {
    return Fail(fmt::format(
        "invalid public key {}: a WireGuard public key is 44 characters of base64 (32 bytes)",
        base::Quote(rekeyPublicKey)));
  }
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return Fail(locked.error());
  mesh::Mesh& m = locked->mesh;
  auto member = kind.find(m, arg);
  if (!member) return Fail(member.error());
  keygen::KeyPair keys{.private_key = "", .public_key = rekeyPublicKey};
  if (own) {
    if (*member->public_key == keys.public_key) {
      return Fail(fmt::format("{} {} already has that public key", mesh::KindName(kind.kind),
                              base::Quote(arg)));
    }
    if (auto s = mesh::CheckKeyFree(m, keys.public_key); !s) return s;
  } else {
    auto made = keygen::Generate();
    if (!made) return Fail(base::Wrap("generating keypair", made.error()));
    keys = *made;
  }
  *member->public_key = keys.public_key;
  std::string text = report(kind, *member, "rekeyed", keys.private_key);
  text += member->disabled
              ? fmt::format(
                    "\n{} {} is disabled: its new key goes on wg0 once it is enabled and "
                    "applied.\n",
                    kind.noun, base::Quote(arg))
              : "\nRun \"corvane apply\" to put the new key on wg0; until then the old key still "
                "connects.\n";
  if (auto s = m.Save(); !s) return s;
  fmt::print("{}", text);
  return {};
}

// For a LAN given on the command line, which members reach it: a LAN outside 10.0.0.0/8 only
// those that route it by its own range (brimlet units and linuxvm venues, once they take their
// configuration again), an IPv6 LAN none (the tunnels carry IPv4). Empty for a LAN in 10/8.
std::string reachNote(const mesh::Mesh& m, const std::string& lan, mesh::MemberRef self) {
  if (auto p = base::ParsePrefix(lan); p && p->v6) {
    return fmt::format(
        "Note: LAN {} is IPv6: no member reaches it, since the tunnels carry IPv4 "
        "only.\n",
        lan);
  }
  if (!mesh::OutsideSlotLANs(lan)) return "";
  size_t reaching = 0;
  for (const MemberKind& kind : MemberKinds()) {
    for (size_t i = 0, n = kind.keys(m).size(); i < n; ++i) {
      const mesh::MemberRef member{kind.kind, i};
      if (member != self && mesh::ReachesLANs(m, member)) ++reaching;
    }
  }
  return fmt::format(
      "Note: LAN {} lies outside {}: brimlet units and linuxvm venues reach it by a route of its "
      "own in their configuration ({}); appliance venues and quennet units do not reach it.\n",
      lan, mesh::kSlotLANNetwork,
      reaching == 0
          ? "none in the mesh yet"
          : fmt::format("the {} in the mesh once they have their configuration again", reaching));
}

// set: the fields whose flags were given changed, the member reported as add reports it,
// without a private key.
Status runSet(const MemberKind& kind, Command& cmd, const std::string& arg) {
  if (std::ranges::none_of(cmd.flags, &Flag::changed)) {
    std::string names;
    for (size_t i = 0; i < cmd.flags.size(); ++i) {
      names += i == 0 ? "" : i + 1 == cmd.flags.size() ? " or " : ", ";
      names += "--";
      names += cmd.flags[i].name;
    }
    return Fail(fmt::format("nothing to change: give {}", names));
  }
  if (auto s = kind.check(arg); !s) return s;
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return Fail(locked.error());
  mesh::Mesh& m = locked->mesh;
  auto note = kind.set(m, arg, cmd);
  if (!note) return Fail(note.error());
  auto member = kind.find(m, arg);
  if (!member) return Fail(member.error());
  std::string text = report(kind, *member, "updated", "") + *note;
  if (auto s = m.Save(); !s) return s;
  fmt::print("{}", text);
  if (cmd.Given("lan")) {
    std::fflush(stdout);
    fmt::print(stderr, "{}", reachNote(m, venueLAN, *mesh::FindMember(m, kind.kind, arg)));
  }
  return {};
}

// Nothing is printed until the inventory is saved: a failure leaves file and terminal as
// they were. With --output-file the new member's configuration, key in place, goes to a new
// file before the save (and is removed again when the save fails), and the key is not shown.
Status runAdd(const MemberKind& kind, Command& cmd, const std::string& arg) {
  if (auto s = CheckCompletedFileFlags(cmd); !s) return s;
  const std::string& file = ConfigOutputFile();
  // The key in a file that exists already may be its only copy.
  if (!file.empty() && base::Exists(file)) {
    return Fail(
        fmt::format("{} already exists: add writes the new member's key to a new file "
                    "only",
                    file));
  }
  if (auto s = kind.check(arg); !s) return s;
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return Fail(locked.error());
  mesh::Mesh& m = locked->mesh;
  auto added = kind.add(m, arg);
  if (!added) return Fail(added.error());
  auto keys = keygen::Generate();
  if (!keys) return Fail(base::Wrap("generating keypair", keys.error()));
  *added->public_key = keys->public_key;
  std::string text = report(kind, *added, "added", file.empty() ? keys->private_key : "");
  if (!file.empty()) {
    auto config = ConfigText(m, kind, arg, keys->private_key);
    if (!config) return Fail(config.error());
    if (auto s = WriteConfigFile(file, *config); !s) return s;
    text += fmt::format("\nConfiguration with the private key written to {} (mode 0600).\n", file);
  }
  if (auto s = m.Save(); !s) {
    if (!file.empty()) (void)base::RemoveFile(file);
    return s;
  }
  fmt::print("{}", text);
  if (cmd.Given("lan")) {
    std::fflush(stdout);
    fmt::print(stderr, "{}", reachNote(m, venueLAN, *mesh::FindMember(m, kind.kind, arg)));
  }
  return {};
}

// The list in the chosen format: the table (or the kind's empty-list message), or a JSON array.
std::string listOutput(const MemberKind& kind, const mesh::Mesh& m, Format format) {
  // An empty inventory gives an empty array here, not the message for an empty list, so that
  // programs reading the output still get JSON. Every other format falls through to the table.
  if (format == Format::kJson) {
    base::JsonWriter w;
    w.BeginArray();
    kind.json(w, m);
    w.EndArray();
    return w.Finish();
  }
  auto rows = kind.rows(m);
  if (rows.empty()) return std::string(kind.empty_message) + "\n";
  base::TabWriter table;
  table.AddRow(kind.list_header);
  for (auto& row : rows) table.AddRow(std::move(row));
  return table.Render();
}

Status runList(const MemberKind& kind) {
  auto m = LoadMesh(getMeshPath());
  if (!m) return Fail(m.error());
  fmt::print("{}", listOutput(kind, *m, ChosenFormat()));
  return {};
}

Status runRemove(const MemberKind& kind, const std::string& arg) {
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return Fail(locked.error());
  if (auto s = kind.remove(locked->mesh, arg); !s) return s;
  if (auto s = locked->mesh.Save(); !s) return s;
  fmt::print("{} {} removed.\n", kind.noun, base::Quote(arg));
  return {};
}

// Shell completion of a member argument: the names or ids in the inventory, all of them or
// only those enabled (false) or disabled (true). An inventory that cannot be read offers none.
std::function<std::vector<std::string>()> memberWords(const MemberKind& kind,
                                                      std::optional<bool> disabled = {}) {
  return [&kind, disabled] {
    std::vector<std::string> words;
    auto m = mesh::Load(getMeshPath());
    if (!m) return words;
    for (auto& [key, off] : kind.keys(*m)) {
      if (!disabled || *disabled == off) words.push_back(std::move(key));
    }
    return words;
  };
}

MemberGroup makeGroup(const MemberKind& kind) {
  const std::string arg = std::string(" ") + kind.arg;
  auto one = [](auto fn) {
    return [fn](Command&, const std::vector<std::string>& args) { return fn(args[0]); };
  };
  return MemberGroup{
      .cmd = {.use = std::string(mesh::KindName(kind.kind)), .short_desc = kind.group_short},
      .add_cmd = {.use = "add" + arg,
                  .short_desc = kind.add_short,
                  .args = Args::kOne,
                  .run =
                      [&kind](Command& cmd, const std::vector<std::string>& args) {
                        return runAdd(kind, cmd, args[0]);
                      },
                  .flags =
                      [&kind] {
                        std::vector<Flag> flags = kind.add_flags;
                        for (Flag& f : CompletedFileFlags(kind.config_formats)) flags.push_back(f);
                        return flags;
                      }()},
      .list_cmd = {.use = "list",
                   .short_desc = kind.list_short,
                   .run = [&kind](Command&,
                                  const std::vector<std::string>&) { return runList(kind); },
                   .flags = {OutputFlag({Format::kTable, Format::kJson})}},
      .config_cmd = {.use = "config" + arg,
                     .short_desc = kind.config_short,
                     .args = Args::kOne,
                     .run =
                         [&kind](Command& cmd, const std::vector<std::string>& args) {
                           return RunConfig(kind, cmd, args[0]);
                         },
                     .flags = ConfigFlags(kind.config_formats),
                     .complete = memberWords(kind)},
      .remove_cmd = {.use = "remove" + arg,
                     .short_desc = kind.remove_short,
                     .args = Args::kOne,
                     .run = one([&kind](const std::string& a) { return runRemove(kind, a); }),
                     .complete = memberWords(kind)},
      .disable_cmd = {.use = "disable" + arg,
                      .short_desc = fmt::format("Disable a {}: keep it in the mesh, leave it "
                                                "out of the hub config",
                                                kind.member),
                      .args = Args::kOne,
                      .run =
                          one([&kind](const std::string& a) { return runDisable(kind, a, true); }),
                      .complete = memberWords(kind, false)},
      .enable_cmd = {.use = "enable" + arg,
                     .short_desc = fmt::format("Enable a disabled {} again", kind.member),
                     .args = Args::kOne,
                     .run =
                         one([&kind](const std::string& a) { return runDisable(kind, a, false); }),
                     .complete = memberWords(kind, true)},
      .rekey_cmd = {.use = "rekey" + arg,
                    .short_desc =
                        fmt::format("Replace a {}'s key pair, keeping its addresses", kind.member),
                    .args = Args::kOne,
                    .run =
                        [&kind](Command& cmd, const std::vector<std::string>& args) {
                          return runRekey(kind, cmd, args[0]);
                        },
                    .flags = {{.name = "public-key",
                               .help = "use this public key, made by the member itself "
                                       "(44-char base64), instead of a new pair",
                               .target = &rekeyPublicKey}},
                    .complete = memberWords(kind)},
      .set_cmd = {.use = "set" + arg,
                  .short_desc = kind.set_short != nullptr ? kind.set_short : "",
                  .args = Args::kOne,
                  .run =
                      [&kind](Command& cmd, const std::vector<std::string>& args) {
                        return runSet(kind, cmd, args[0]);
                      },
                  .flags = kind.set_flags,
                  .complete = memberWords(kind)},
  };
}

}  // namespace

std::string MemberList(std::string_view group, const mesh::Mesh& m, Format format) {
  for (const MemberKind& kind : MemberKinds()) {
    if (mesh::KindName(kind.kind) == group) return listOutput(kind, m, format);
  }
  return {};
}

const std::vector<MemberGroup*>& MemberGroups() {
  static std::vector<MemberGroup> groups = [] {
    std::vector<MemberGroup> out;
    out.reserve(MemberKinds().size());
    for (const MemberKind& kind : MemberKinds()) out.push_back(makeGroup(kind));
    for (MemberGroup& g : out) {
      g.cmd.Add({&g.add_cmd, &g.list_cmd, &g.config_cmd, &g.remove_cmd, &g.disable_cmd,
                 &g.enable_cmd, &g.rekey_cmd});
      if (!g.set_cmd.flags.empty()) g.cmd.Add({&g.set_cmd});
    }
    return out;
  }();
  static std::vector<MemberGroup*> pointers = [] {
    std::vector<MemberGroup*> out;
    for (MemberGroup& g : groups) out.push_back(&g);
    return out;
  }();
  return pointers;
}

}  // namespace corvane::cli
