// The venue, quennet and brimlet command groups.
#include "cli/members.h"

#include "cli/root.h"

namespace corvane::cli {

std::string venueLocation;
std::string venueGuard;
std::string venueLAN;

namespace {

// What sets one member kind's commands apart from the others'.
struct MemberKind {
  const char* group;
  const char* group_short;
  const char* arg;  // the positional argument as the use lines show it
  const char* add_short;
  const char* list_short;
  const char* config_short;
  const char* remove_short;
  std::vector<Flag> add_flags;
};

const MemberKind kKinds[] = {
    {"venue",
     "Venue management commands",
     "<name>",
     "Add a new venue to the mesh",
     "List all venues",
     "Print venue WireGuard .conf to stdout",
     "Remove a venue from the mesh",
     {{.name = "location",
       .help = "venue location (required)",
       .target = &venueLocation,
       .required = true},
      {.name = "guard",
       .help = "guard type: omada, citymesh, or linuxvm (required)",
       .target = &venueGuard,
       .required = true},
      {.name = "lan",
       .help = "override auto-assigned LAN CIDR (e.g. 172.16.0.0/16)",
       .target = &venueLAN}}},
    {"quennet",
     "Tarnel Quennet management commands",
     "<id>",
     "Add a new Quennet unit to the mesh",
     "List all Quennet units",
     "Print Quennet Mikrotik WireGuard .conf to stdout",
     "Remove a Quennet unit from the mesh",
     {}},
    {"brimlet",
     "Tarnel Brimlet management commands",
     "<id>",
     "Add a new Tarnel Brimlet unit to the mesh",
     "List all Tarnel Brimlet units",
     "Print Tarnel Brimlet WireGuard .conf to stdout (Windows)",
     "Remove a Tarnel Brimlet unit from the mesh",
     {}},
};

MemberGroup makeGroup(const MemberKind& kind) {
  const std::string arg = std::string(" ") + kind.arg;
  return MemberGroup{
      .cmd = {.use = kind.group, .short_desc = kind.group_short},
      .add_cmd = {.use = "add" + arg,
                  .short_desc = kind.add_short,
                  .args = Args::kOne,
                  .run = notAvailableYet,
                  .flags = kind.add_flags},
      .list_cmd = {.use = "list", .short_desc = kind.list_short, .run = notAvailableYet},
      .config_cmd = {.use = "config" + arg,
                     .short_desc = kind.config_short,
                     .args = Args::kOne,
                     .run = notAvailableYet},
      .remove_cmd = {.use = "remove" + arg,
                     .short_desc = kind.remove_short,
                     .args = Args::kOne,
                     .run = notAvailableYet},
  };
}

}  // namespace

const std::vector<MemberGroup*>& MemberGroups() {
  static std::vector<MemberGroup> groups = [] {
    std::vector<MemberGroup> out;
    out.reserve(std::size(kKinds));
    for (const MemberKind& kind : kKinds) out.push_back(makeGroup(kind));
    for (MemberGroup& g : out) g.cmd.Add({&g.add_cmd, &g.list_cmd, &g.config_cmd, &g.remove_cmd});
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
