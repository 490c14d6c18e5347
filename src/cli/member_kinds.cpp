// The table of what sets the member kinds (venue, quennet, brimlet) apart, and how the commands
// reach each kind's records in the inventory.
#include "cli/member_kinds.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/members.h"
#include "mesh/mesh.h"

namespace corvane::cli {
namespace {

using base::Fail;
using base::Result;
using base::Status;

std::string venueLANInterface;  // --lan-interface of venue add and venue set

Flag lanInterfaceFlag(const char* help) {
  return {.name = "lan-interface", .help = help, .target = &venueLANInterface};
}

Status checkVenue(const std::string& name) {
  // The guard type needs no look: --guard takes the guard types only.
  for (auto [what, value] :
       {std::pair{"name", &name}, {"location", &venueLocation}, {"LAN", &venueLAN}}) {
    if (auto s = mesh::CheckNoControlCharacters(what, *value); !s) return s;
  }
  if (!venueLANInterface.empty()) return mesh::CheckLANInterface(venueLANInterface);
  return {};
}

// Only a linuxvm box's configuration forwards through a LAN interface.
Status checkLANInterfaceGuard(const std::string& guard_type) {
  if (venueLANInterface.empty() || guard_type == "linuxvm") return {};
  return Fail(fmt::format(
      "--lan-interface is for linuxvm venues, whose configuration forwards through it; a venue "
      "of guard type {} has none",
      guard_type));
}

Status checkID(const std::string& id) { return mesh::CheckNoControlCharacters("id", id); }

// A venue's LAN as add and list show it: marked when it is a public range the operator meant.
std::string shownLAN(const mesh::Venue& v) { return v.public_lan ? v.lan + " (public)" : v.lan; }

// The fields as add, set and rekey report them, each shown so that a hand-edited or
// registrant's value cannot steer the terminal (base::Printable).
std::string venueFields(const mesh::Venue& v) {
  using base::Printable;
  std::string out = fmt::format(
      "  Name: {}\n  Location: {}\n  Address: {}\n  LAN: {}\n  Guard: {}\n", Printable(v.name),
      Printable(v.location), Printable(v.address), Printable(shownLAN(v)), Printable(v.guard_type));
  if (!v.lan_interface.empty()) {
    out += fmt::format("  LAN interface: {}\n", Printable(v.lan_interface));
  }
  return out;
}
std::vector<std::string> venueColumns(const mesh::Venue& v) {
  return {v.location, v.address, shownLAN(v), v.guard_type};
}
void venueJSON(base::JsonWriter& w, const mesh::Venue& v) {
  w.Key("name").String(v.name);
  w.Key("location").String(v.location);
  w.Key("address").String(v.address);
  w.Key("lan").String(v.lan);
  if (v.public_lan) w.Key("public_lan").Bool(true);
  w.Key("public_key").String(v.public_key);
  w.Key("guard_type").String(v.guard_type);
  if (!v.lan_interface.empty()) w.Key("lan_interface").String(v.lan_interface);
}

std::string quennetFields(const mesh::Quennet& q) {
  return fmt::format("  ID: {}\n  Address: {}\n  LAN: {}\n", base::Printable(q.id),
                     base::Printable(q.address), base::Printable(q.lan));
}
std::vector<std::string> quennetColumns(const mesh::Quennet& q) { return {q.address, q.lan}; }
void quennetJSON(base::JsonWriter& w, const mesh::Quennet& q) {
  w.Key("id").String(q.id);
  w.Key("address").String(q.address);
  w.Key("lan").String(q.lan);
  w.Key("public_key").String(q.public_key);
}

std::string brimletFields(const mesh::Brimlet& b) {
  return fmt::format("  ID: {}\n  Address: {}\n", base::Printable(b.id),
                     base::Printable(b.address));
}
std::vector<std::string> brimletColumns(const mesh::Brimlet& b) { return {b.address}; }
void brimletJSON(base::JsonWriter& w, const mesh::Brimlet& b) {
  w.Key("id").String(b.id);
  w.Key("address").String(b.address);
  w.Key("public_key").String(b.public_key);
}

// How the commands reach one kind's records, and what they show of one: the lines that add
// prints above the public key, the list columns between the name or id and the public key, and
// the JSON members (as mesh.yaml names and orders them, the key whole, without `disabled`).
template <typename R>
struct Records {
  std::vector<R> mesh::Mesh::*list;
  std::string R::*key;
  Result<R*> (mesh::Mesh::*get)(const std::string&);
  Status (mesh::Mesh::*remove)(const std::string&);
  Status (mesh::Mesh::*set_disabled)(const std::string&, bool);
  std::string (*fields)(const R&);
  std::vector<std::string> (*columns)(const R&);
  void (*json)(base::JsonWriter&, const R&);
};

using mesh::Mesh;
constexpr Records<mesh::Venue> kVenues{
    &Mesh::venues,           &mesh::Venue::name, &Mesh::GetVenue, &Mesh::RemoveVenue,
    &Mesh::SetVenueDisabled, venueFields,        venueColumns,    venueJSON};
constexpr Records<mesh::Quennet> kQuennet{&Mesh::quennet,
                                          &mesh::Quennet::id,
                                          &Mesh::GetQuennet,
                                          &Mesh::RemoveQuennet,
                                          &Mesh::SetQuennetDisabled,
                                          quennetFields,
                                          quennetColumns,
                                          quennetJSON};
constexpr Records<mesh::Brimlet> kBrimlet{&Mesh::brimlet,
                                          &mesh::Brimlet::id,
                                          &Mesh::GetBrimlet,
                                          &Mesh::RemoveBrimlet,
                                          &Mesh::SetBrimletDisabled,
                                          brimletFields,
                                          brimletColumns,
                                          brimletJSON};

// A record found or added, as the commands that change one member see it.
template <typename R>
Result<Found> found(Result<R*> record, std::string (*fields)(const R&)) {
  if (!record) return Fail(record.error());
  R* r = *record;
  return Found{.public_key = &r->public_key,
               .fields = [r, fields] { return fields(*r); },
               .disabled = r->disabled};
}

// The functions of a kind's table entry that follow from its records: one implementation for
// the three kinds.
template <typename R, const Records<R>& rs>
MemberKind ofRecords(MemberKind kind) {
  kind.find = [](Mesh& m, const std::string& k) { return found((m.*rs.get)(k), rs.fields); };
  kind.rows = [](const Mesh& m) {
    std::vector<std::vector<std::string>> rows;
    for (const R& r : m.*rs.list) {
      // A hand-edited value is shown so that it cannot steer the terminal.
      std::vector<std::string> row{base::Printable(r.*rs.key) + (r.disabled ? " (disabled)" : "")};
      for (std::string& c : rs.columns(r)) row.push_back(base::Printable(c));
      row.push_back(base::Printable(ShortKey(r.public_key)));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  kind.json = [](base::JsonWriter& w, const Mesh& m) {
    for (const R& r : m.*rs.list) {
      w.BeginObject();
      rs.json(w, r);
      if (r.disabled) w.Key("disabled").Bool(true);
      w.EndObject();
    }
  };
  kind.keys = [](const Mesh& m) {
    std::vector<std::pair<std::string, bool>> out;
    for (const R& r : m.*rs.list) out.emplace_back(r.*rs.key, r.disabled);
    return out;
  };
  kind.remove = [](Mesh& m, const std::string& k) { return (m.*rs.remove)(k); };
  kind.set_disabled = [](Mesh& m, const std::string& k, bool disabled) {
    return (m.*rs.set_disabled)(k, disabled);
  };
  return kind;
}

// Changes the fields whose flags were given; the LAN through the address plan's check.
Result<std::string> setVenue(mesh::Mesh& m, const std::string& name, Command& cmd) {
  auto venue = m.GetVenue(name);
  if (!venue) return Fail(venue.error());
  if (cmd.Given("lan-interface")) {
    const std::string& guard = cmd.Given("guard") ? venueGuard : (*venue)->guard_type;
    if (auto s = checkLANInterfaceGuard(guard); !s) return Fail(s.error());
  }
  std::string note;
  if (cmd.Given("lan")) {
    if (auto s = m.SetVenueLAN(name, venueLAN, VenueLANScope()); !s) return Fail(s.error());
    note = (*venue)->disabled
               ? "\nThe venue is disabled: its new LAN is routed through wg0 once it is enabled "
                 "and applied.\n"
               : "\nRun \"corvane apply\" to route the new LAN through wg0.\n";
  } else if (cmd.Given("allow-public-lan")) {
    // The LAN stays; it is checked and marked anew, as a public one that the operator meant.
    const std::string lan = (*venue)->lan;
    if (auto s = m.SetVenueLAN(name, lan, VenueLANScope()); !s) return Fail(s.error());
  }
  if (cmd.Given("location")) (*venue)->location = venueLocation;
  if (cmd.Given("guard")) (*venue)->guard_type = venueGuard;
  if (cmd.Given("lan-interface")) (*venue)->lan_interface = venueLANInterface;
  if (cmd.Given("guard") && venueGuard != "linuxvm" && !(*venue)->lan_interface.empty()) {
    // The Linux box that forwarded through it is gone; an appliance box has no LAN interface.
    note += fmt::format("\nIts LAN interface {} is dropped: a venue of guard type {} has none.\n",
                        (*venue)->lan_interface, venueGuard);
    (*venue)->lan_interface.clear();
  } else if (cmd.Given("lan-interface") && (*venue)->guard_type == "linuxvm") {
    note += fmt::format(
        "\nThe box forwards through {} once it has its new configuration (corvane venue config "
        "{}).\n",
        venueLANInterface.empty() ? mesh::kDefaultLANInterface : venueLANInterface,
        base::ShellWord(name));
  }
  return note;
}

}  // namespace

std::span<const MemberKind> MemberKinds() {
  static const MemberKind kinds[] = {
      ofRecords<mesh::Venue, kVenues>({
          .kind = mesh::Kind::kVenue,
          .group_short = "Venue management commands",
          .arg = "<name>",
          .member = "venue",
          .add_short = "Add a new venue to the mesh",
          .list_short = "List all venues",
          .config_short = "Print venue WireGuard .conf to stdout",
          .remove_short = "Remove a venue from the mesh",
          .add_flags =
              [] {
                std::vector<Flag> flags = VenueFlags();
                flags.push_back(lanInterfaceFlag(
                    "LAN interface of a linuxvm box, which it forwards and masquerades through "
                    "(default eth0)"));
                return flags;
              }(),
          .list_header = {"NAME", "LOCATION", "ADDRESS", "LAN", "GUARD", "PUBLIC KEY"},
          .empty_message = "No venues configured.",
          .noun = "Venue",
          .private_key_use = "transfer securely to venue VPN box",
          .config_formats = {Format::kConf, Format::kRouterOS, Format::kSheet},
          .check = checkVenue,
          .add = [](mesh::Mesh& m, const std::string& name) -> Result<Found> {
            if (auto s = checkLANInterfaceGuard(venueGuard); !s) return Fail(s.error());
            auto venue = m.AddVenue(name, venueLocation, venueGuard, venueLAN, VenueLANScope());
            if (venue) (*venue)->lan_interface = venueLANInterface;
            return found(venue, venueFields);
          },
          .set_short =
              "Change a venue's location, guard type, LAN or LAN interface, keeping its slot and "
              "key",
          .set_flags =
              {{.name = "location", .help = "new venue location", .target = &venueLocation},
               GuardFlag("new guard type: omada, citymesh, or linuxvm", false),
               {.name = "lan",
                .help = "new LAN CIDR; empty for the LAN of the venue's slot",
                .target = &venueLAN},
               PublicLANFlag(),
               lanInterfaceFlag("new LAN interface of a linuxvm box; empty for eth0")},
          .set = setVenue,
      }),
      ofRecords<mesh::Quennet, kQuennet>({
          .kind = mesh::Kind::kQuennet,
          .group_short = "Tarnel Quennet management commands",
          .arg = "<id>",
          .member = "Quennet unit",
          .add_short = "Add a new Quennet unit to the mesh",
          .list_short = "List all Quennet units",
          .config_short = "Print Quennet Mikrotik WireGuard .conf to stdout",
          .remove_short = "Remove a Quennet unit from the mesh",
          .list_header = {"ID", "ADDRESS", "LAN", "PUBLIC KEY"},
          .empty_message = "No Quennet units configured.",
          .noun = "Quennet",
          .private_key_use = "configure on Mikrotik router",
          .config_formats = {Format::kConf, Format::kRouterOS, Format::kSheet},
          .check = checkID,
          .add = [](mesh::Mesh& m,
                    const std::string& id) { return found(m.AddQuennet(id), quennetFields); },
      }),
      ofRecords<mesh::Brimlet, kBrimlet>({
          .kind = mesh::Kind::kBrimlet,
          .group_short = "Tarnel Brimlet management commands",
          .arg = "<id>",
          .member = "Tarnel Brimlet unit",
          .add_short = "Add a new Tarnel Brimlet unit to the mesh",
          .list_short = "List all Tarnel Brimlet units",
          .config_short = "Print Tarnel Brimlet WireGuard .conf to stdout (Windows)",
          .remove_short = "Remove a Tarnel Brimlet unit from the mesh",
          .list_header = {"ID", "ADDRESS", "PUBLIC KEY"},
          .empty_message = "No Tarnel Brimlet units configured.",
          .noun = "Tarnel Brimlet",
          .private_key_use = "import into WireGuard Windows app",
          .config_formats = {Format::kConf, Format::kSheet},
          .check = checkID,
          .add = [](mesh::Mesh& m,
                    const std::string& id) { return found(m.AddBrimlet(id), brimletFields); },
      }),
  };
  return kinds;
}

const MemberKind& MemberKindOf(mesh::Kind kind) {
  // The table lists the kinds in the order of mesh::Kind.
  return MemberKinds()[static_cast<size_t>(kind)];
}

}  // namespace corvane::cli
