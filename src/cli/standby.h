// The `hub standby` command group (takeover, release, endpoints, check) that keepalived and the
// standby units run on the two hosts of a pair, and what apply and status ask of the pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "wireguard/apply.h"
#include "wireguard/standby.h"

namespace corvane::cli {

extern Command hubStandbyCmd, hubStandbyTakeoverCmd, hubStandbyReleaseCmd, hubStandbyEndpointsCmd,
    hubStandbyCheckCmd;

// An apply of the hub configuration on this host. On a pair host that is not the primary it is
// refused (wg0 up there would answer for the hub's key beside the primary); on the primary the
// apply is noted with the inventory's age as it was before it was read.
class PairApply {
 public:
  // Taken before the inventory is read. Fails with the standby record's or the inventory's error.
  static base::Result<PairApply> Begin(const std::string& mesh_path);
  // wireguard::Apply, refused on a backup, noted on the primary.
  base::Result<wireguard::ApplyOutcome> Apply(std::string_view conf) const;

 private:
  std::string mesh_path_;
  std::optional<wireguard::StandbyState> state_;
  base::Time modified_;
};

// The line `status` starts with on a pair host: "Standby pair: this host is the ROLE (since
// TIME)", with the reason of a fault after a colon.
std::string StandbyLine(const wireguard::StandbyState& state);

}  // namespace corvane::cli
