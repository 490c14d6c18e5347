// The three member command groups (venue, quennet, brimlet): one implementation driven by a
// table of their differences.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "mesh/mesh.h"

namespace corvane::cli {

extern std::string venueLocation;  // --location of `venue add` and `invite venue`
extern std::string venueGuard;     // --guard of `venue add` and `invite venue`
extern std::string venueLAN;       // --lan of `venue add` and `invite venue`
extern bool venuePublicLAN;        // --allow-public-lan of `venue add`, `venue set`, `invite venue`

// The flags that describe a new venue (--location, --guard, --lan, --allow-public-lan), setting
// the variables above: those of `venue add`, which `invite venue` takes too.
std::vector<Flag> VenueFlags();
// --guard, which takes the guard types only (and completion offers them), with this help.
Flag GuardFlag(const char* help, bool required);

// --allow-public-lan: the operator means a public range, which the LAN may then name.
Flag PublicLANFlag();

// The ranges the operator's --lan may name: public ones too with --allow-public-lan.
mesh::LANScope VenueLANScope();

// A public key as key columns show it: its first 12 bytes followed by "..." when longer.
std::string ShortKey(const std::string& key);

// One member kind's command group and its commands (set only where the kind has fields the
// operator chooses).
struct MemberGroup {
  Command cmd, add_cmd, list_cmd, config_cmd, remove_cmd, disable_cmd, enable_cmd, rekey_cmd,
      set_cmd;
};

// What `GROUP list` prints for the inventory `m` in `format` (GROUP: venue, quennet, brimlet).
std::string MemberList(std::string_view group, const mesh::Mesh& m, Format format);

// The groups of venue, quennet and brimlet, in that order, with their commands attached.
const std::vector<MemberGroup*>& MemberGroups();

}  // namespace corvane::cli
