// The venue, quennet and brimlet command groups: one implementation of add, list, config and
// remove, driven by a table of what sets the three kinds apart.
#include "cli/members.h"

#include <fmt/format.h>

#include <functional>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/output.h"
#include "cli/root.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"

namespace corvane::cli {

// Shortens a key for the tables: the first 12 characters and three dots. A key of 12 characters or
// fewer is returned whole, so an empty one stays empty.
std::string shortKey(const std::string& key) {
  return key.size() > 12 ? key.substr(0, 12) + "..." : key;
}

// The targets of the flags of "venue add". The parser writes them through the flag table, then
// checkVenue and addVenue read them, which is why the add function takes only the name. An empty
// LAN means that --lan gave no value.
std::string venueLocation;
std::string venueGuard;
std::string venueLAN;

namespace {

using base::Fail;
using base::Result;
using base::Status;

// Finishes an add once the key pair exists: stores the public key in the new record and
// returns the text that reports the new member.
using Completion = std::function<std::string(const keygen::KeyPair&)>;

// What sets one member kind's commands apart from the others'.
struct MemberKind {
  // Serves both as the name of the command group and as the key by which MemberList finds the
  // kind.
  const char* group;
  const char* group_short;
  const char* arg;  // the positional argument as the use lines show it
  const char* add_short;
  const char* list_short;
  const char* config_short;
  const char* remove_short;
  // Copied into the add command. The copies still point at the same target variables, so those
  // must have static lifetime.
  std::vector<Flag> add_flags;
  // The column titles; rows must return its cells in this same order and number.
  std::vector<std::string> list_header;
  const char* empty_message;
  const char* removed;  // the remove message before the quoted argument
  // Refuses values that would add lines to a configuration file.
  Status (*check)(const std::string& arg);
  // Works in two steps, since the record is made before the keys. The function returned refers to
  // the new record inside m, so it has to run while m is alive and before m is changed again.
  Result<Completion> (*add)(mesh::Mesh& m, const std::string& arg);
  std::vector<std::vector<std::string>> (*rows)(const mesh::Mesh& m);
  // One JSON object per record, in inventory order, keys as in mesh.yaml and the key whole.
  void (*json)(base::JsonWriter& w, const mesh::Mesh& m);
  Result<std::string> (*config)(const mesh::Mesh& m, const std::string& arg);
  Status (*remove)(mesh::Mesh& m, const std::string& arg);
};

// Configuration texts are line-based and wg-quick runs commands from them: a value with a
// line break or another control character could smuggle in lines of its own.
Status checkValue(std::string_view what, const std::string& value) {
  // The bytes are read as unsigned so that UTF-8 text passes: the first byte of é is 0xC3, which
  // as a signed char is -61 and would count as below 0x20. Tabs and DEL (0x7f) are refused along
  // with line breaks, while an empty value is accepted.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("invalid {} {}: control characters are not allowed", what,
                              base::Quote(value)));
    }
  }
  return {};
}

// Checks the flag variables as well as the argument, and reports the first bad value in the order
// listed. The list holds pointers, so no text is copied.
Status checkVenue(const std::string& name) {
  for (auto [what, value] : {std::pair{"name", &name},
                             {"location", &venueLocation},
                             {"guard type", &venueGuard},
                             {"LAN", &venueLAN}}) {
    if (auto s = checkValue(what, *value); !s) return s;
  }
  return {};
}

Status checkID(const std::string& id) { return checkValue("id", id); }

// The flag values are read from the file's variables, so the parser must have run first.
Result<Completion> addVenue(mesh::Mesh& m, const std::string& name) {
  auto venue = m.AddVenue(name, venueLocation, venueGuard, venueLAN);
  if (!venue) return Fail(venue.error());
  // The address and LAN in the report come from the record rather than from the flags, because the
  // LAN can be assigned automatically. The private key goes into the report alone; the record
  // receives just the public key.
  return [v = *venue](const keygen::KeyPair& keys) {
    v->public_key = keys.public_key;
    return fmt::format(
        "Venue added:\n  Name: {}\n  Location: {}\n  Address: {}\n  LAN: {}\n  Guard: {}\n"
        "  Public key: {}\n\nPrivate key (transfer securely to venue VPN box):\n  {}\n",
        v->name, v->location, v->address, v->lan, v->guard_type, keys.public_key, keys.private_key);
  };
}

// Follows addVenue, but the id is all the caller supplies: the address and LAN shown are those
// found in the new record.
Result<Completion> addQuennet(mesh::Mesh& m, const std::string& id) {
  auto unit = m.AddQuennet(id);
  if (!unit) return Fail(unit.error());
  return [q = *unit](const keygen::KeyPair& keys) {
    q->public_key = keys.public_key;
    return fmt::format(
        "Quennet added:\n  ID: {}\n  Address: {}\n  LAN: {}\n  Public key: {}\n\n"
        "Private key (configure on Mikrotik router):\n  {}\n",
        q->id, q->address, q->lan, keys.public_key, keys.private_key);
  };
}

// The same two steps for a kind that has no LAN, so neither the report nor the list shows one.
Result<Completion> addBrimlet(mesh::Mesh& m, const std::string& id) {
  auto unit = m.AddBrimlet(id);
  if (!unit) return Fail(unit.error());
  return [b = *unit](const keygen::KeyPair& keys) {
    b->public_key = keys.public_key;
    return fmt::format(
        "Tarnel Brimlet added:\n  ID: {}\n  Address: {}\n  Public key: {}\n\n"
        "Private key (import into WireGuard Windows app):\n  {}\n",
        b->id, b->address, keys.public_key, keys.private_key);
  };
}

// The order here is the order of the groups in MemberGroups. The commands keep references to these
// entries, so the table must never be replaced by a temporary one. It holds vectors and is filled
// at program start, so other source files' static initialisers should not call MemberGroups.
const MemberKind kKinds[] = {
    {.group = "venue",
     .group_short = "Venue management commands",
     .arg = "<name>",
     .add_short = "Add a new venue to the mesh",
     .list_short = "List all venues",
     .config_short = "Print venue WireGuard .conf to stdout",
     .remove_short = "Remove a venue from the mesh",
     .add_flags = {{.name = "location",
                    .help = "venue location (required)",
                    .target = &venueLocation,
                    .required = true},
                   {.name = "guard",
                    .help = "guard type: omada, citymesh, or linuxvm (required)",
                    .target = &venueGuard,
                    .required = true},
                   {.name = "lan",
                    .help = "override auto-assigned LAN CIDR (e.g. 172.16.0.0/16)",
                    .target = &venueLAN}},
     .list_header = {"NAME", "LOCATION", "ADDRESS", "LAN", "GUARD", "PUBLIC KEY"},
     .empty_message = "No venues configured.",
     .removed = "Venue",
     .check = checkVenue,
     .add = addVenue,
     .rows =
         [](const mesh::Mesh& m) {
           // The cells follow list_header: name, location, address, LAN, guard, key. A new column
           // needs a change in both places.
           std::vector<std::vector<std::string>> rows;
           for (const mesh::Venue& v : m.venues) {
             rows.push_back(
                 {v.name, v.location, v.address, v.lan, v.guard_type, shortKey(v.public_key)});
           }
           return rows;
         },
     .json =
         [](base::JsonWriter& w, const mesh::Mesh& m) {
           // Writes the objects only; listOutput opens and closes the array around them.
           for (const mesh::Venue& v : m.venues) {
             w.BeginObject();
             w.Key("name").String(v.name);
             w.Key("location").String(v.location);
             w.Key("address").String(v.address);
             w.Key("lan").String(v.lan);
             w.Key("public_key").String(v.public_key);
             w.Key("guard_type").String(v.guard_type);
             w.EndObject();
           }
         },
     .config = config::GenerateVenue,
     .remove = [](mesh::Mesh& m, const std::string& name) { return m.RemoveVenue(name); }},
    {.group = "quennet",
     .group_short = "Tarnel Quennet management commands",
     .arg = "<id>",
     .add_short = "Add a new Quennet unit to the mesh",
     .list_short = "List all Quennet units",
     .config_short = "Print Quennet Mikrotik WireGuard .conf to stdout",
     .remove_short = "Remove a Quennet unit from the mesh",
     .add_flags = {},
     .list_header = {"ID", "ADDRESS", "LAN", "PUBLIC KEY"},
     .empty_message = "No Quennet units configured.",
     .removed = "Quennet",
     .check = checkID,
     .add = addQuennet,
     .rows =
         [](const mesh::Mesh& m) {
           std::vector<std::vector<std::string>> rows;
           for (const mesh::Quennet& q : m.quennet) {
             rows.push_back({q.id, q.address, q.lan, shortKey(q.public_key)});
           }
           return rows;
         },
     .json =
         [](base::JsonWriter& w, const mesh::Mesh& m) {
           for (const mesh::Quennet& q : m.quennet) {
             w.BeginObject();
             w.Key("id").String(q.id);
             w.Key("address").String(q.address);
             w.Key("lan").String(q.lan);
             w.Key("public_key").String(q.public_key);
             w.EndObject();
           }
         },
     .config = config::GenerateQuennet,
     .remove = [](mesh::Mesh& m, const std::string& id) { return m.RemoveQuennet(id); }},
    {.group = "brimlet",
     .group_short = "Tarnel Brimlet management commands",
     .arg = "<id>",
     .add_short = "Add a new Tarnel Brimlet unit to the mesh",
     .list_short = "List all Tarnel Brimlet units",
     .config_short = "Print Tarnel Brimlet WireGuard .conf to stdout (Windows)",
     .remove_short = "Remove a Tarnel Brimlet unit from the mesh",
     .add_flags = {},
     .list_header = {"ID", "ADDRESS", "PUBLIC KEY"},
     .empty_message = "No Tarnel Brimlet units configured.",
     .removed = "Tarnel Brimlet",
     .check = checkID,
     .add = addBrimlet,
     .rows =
         [](const mesh::Mesh& m) {
           std::vector<std::vector<std::string>> rows;
           for (const mesh::Brimlet& b : m.brimlet) {
             // Three cells for the three titles of this kind.
             rows.push_back({b.id, b.address, shortKey(b.public_key)});
           }
           return rows;
         },
     .json =
         [](base::JsonWriter& w, const mesh::Mesh& m) {
           for (const mesh::Brimlet& b : m.brimlet) {
             w.BeginObject();
             w.Key("id").String(b.id);
             w.Key("address").String(b.address);
             w.Key("public_key").String(b.public_key);
             w.EndObject();
           }
         },
     .config = config::GenerateBrimlet,
     .remove = [](mesh::Mesh& m, const std::string& id) { return m.RemoveBrimlet(id); }},
};

// Nothing is printed until the inventory is saved: a failure leaves file and terminal as
// they were.
Status runAdd(const MemberKind& kind, const std::string& arg) {
  // The check comes before the inventory is loaded, so a refused value costs no file access and
  // leaves nothing to undo.
  if (auto s = kind.check(arg); !s) return s;
  auto locked = loadMeshForUpdate(getMeshPath());
  if (!locked) return Fail(locked.error());
  // A reference into the loaded object, not a copy, so that object has to stay in scope until Save
  // has run.
  mesh::Mesh& m = locked->mesh;
  // Changes the mesh in memory only. If this step or the key generation fails, the function
  // returns before Save and the new record is dropped.
  auto complete = kind.add(m, arg);
  if (!complete) return Fail(complete.error());
  auto keys = keygen::Generate();
  if (!keys) return Fail(base::Wrap("generating keypair", keys.error()));
  // Must run before Save, because this call also puts the public key into the record; in the other
  // order the file would hold a member without its key. The text waits in report until the save
  // has succeeded.
  std::string report = (*complete)(*keys);
  if (auto s = m.Save(); !s) return s;
  fmt::print("{}", report);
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

// Uses the plain load rather than the one for updates, since nothing is saved.
Status runList(const MemberKind& kind) {
  auto m = mesh::Load(getMeshPath());
  if (!m) return Fail(m.error());
  fmt::print("{}", listOutput(kind, *m, ChosenFormat()));
  return {};
}

// The text is printed exactly as generated, with no heading or extra line, so that it can be
// redirected straight into a .conf file.
Status runConfig(const MemberKind& kind, const std::string& arg) {
  auto m = mesh::Load(getMeshPath());
  if (!m) return Fail(m.error());
  auto text = kind.config(*m, arg);
  if (!text) return Fail(text.error());
  fmt::print("{}", *text);
  return {};
}

// If the removal fails, the function returns before Save and the file stays as it was. The
// confirmation is printed only after the save. There is no call to check, as the argument adds
// nothing to the inventory.
Status runRemove(const MemberKind& kind, const std::string& arg) {
  auto locked = loadMeshForUpdate(getMeshPath());
  if (!locked) return Fail(locked.error());
  if (auto s = kind.remove(locked->mesh, arg); !s) return s;
  if (auto s = locked->mesh.Save(); !s) return s;
  fmt::print("{} {} removed.\n", kind.removed, base::Quote(arg));
  return {};
}

// The handlers keep a reference to kind, so it must be an entry of kKinds and not a temporary. The
// subcommands are not linked to the group here: the result is returned by value, and links made
// now could point at an object that has since moved.
MemberGroup makeGroup(const MemberKind& kind) {
  // The leading blank separates the name from its argument: "add" and "<name>" give the use line
  // "add <name>", whose first word is the command name.
  const std::string arg = std::string(" ") + kind.arg;
  // Adapts a function of one string to the handler signature. It reads args[0] without a check, so
  // it may be used only on commands with Args::kOne, where the parser guarantees exactly one
  // argument.
  auto one = [](auto fn) {
    return [fn](Command&, const std::vector<std::string>& args) { return fn(args[0]); };
  };
  return MemberGroup{
      .cmd = {.use = kind.group, .short_desc = kind.group_short},
      .add_cmd = {.use = "add" + arg,
                  .short_desc = kind.add_short,
                  .args = Args::kOne,
                  .run = one([&kind](const std::string& a) { return runAdd(kind, a); }),
                  .flags = kind.add_flags},
      .list_cmd = {.use = "list",
                   .short_desc = kind.list_short,
                   .run = [&kind](Command&,
                                  const std::vector<std::string>&) { return runList(kind); },
                   .flags = {OutputFlag({Format::kTable, Format::kJson})}},
      .config_cmd = {.use = "config" + arg,
                     .short_desc = kind.config_short,
                     .args = Args::kOne,
                     .run = one([&kind](const std::string& a) { return runConfig(kind, a); })},
      .remove_cmd = {.use = "remove" + arg,
                     .short_desc = kind.remove_short,
                     .args = Args::kOne,
                     .run = one([&kind](const std::string& a) { return runRemove(kind, a); })},
  };
}

}  // namespace

// The names are compared by content, not by pointer. An unknown group gives an empty string, which
// differs from the message that a known but empty group returns for the table.
std::string MemberList(std::string_view group, const mesh::Mesh& m, Format format) {
  for (const MemberKind& kind : kKinds) {
    if (kind.group == group) return listOutput(kind, m, format);
  }
  return {};
}

// Builds the groups on the first call and returns the same objects on each later one, so callers
// can link them into the command tree by address.
const std::vector<MemberGroup*>& MemberGroups() {
  static std::vector<MemberGroup> groups = [] {
    std::vector<MemberGroup> out;
    out.reserve(std::size(kKinds));
    for (const MemberKind& kind : kKinds) out.push_back(makeGroup(kind));
    // Linking waits until all the groups are in the vector, because Add is given the addresses of
    // their members. Returning the vector keeps its storage, so those addresses stay valid; adding
    // a group afterwards could move them.
    for (MemberGroup& g : out) g.cmd.Add({&g.add_cmd, &g.list_cmd, &g.config_cmd, &g.remove_cmd});
    return out;
  }();
  // Points into groups, so it must be set up after it, and groups must not change size from then
  // on.
  static std::vector<MemberGroup*> pointers = [] {
    std::vector<MemberGroup*> out;
    for (MemberGroup& g : groups) out.push_back(&g);
    return out;
  }();
  return pointers;
}

}  // namespace corvane::cli
