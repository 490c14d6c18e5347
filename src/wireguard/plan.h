// What applying a hub configuration would change on the live wg0, found out without changing
// anything: only read-only tool runs (ip link show, wg show dump, ip addr show, ip route show).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::wireguard {

// A peer the apply would add, remove or change.
struct PlannedPeer {
  std::string name{};  // as the status table names members; empty when no member holds the key
  std::string type{};  // "venue", "quennet", "brimlet" or "unknown"
  std::string public_key{};
  std::vector<std::string> allowed_ips{};       // as configured; for a removed peer, as live
  std::vector<std::string> live_allowed_ips{};  // a changed peer's ranges on wg0 now

  bool operator==(const PlannedPeer&) const = default;
};

// A setting of the interface itself that differs between wg0 and the configuration.
struct PlannedSetting {
  std::string setting{};       // "address", "listen_port" or "public_key"
  std::string live{};          // on wg0 now ("10.10.0.1/24, fd00::1/64" for several addresses)
  std::string configured{};    // what the configuration says
  bool applied = false;        // whether an apply of the running wg0 changes it in place
  std::string not_in_place{};  // why it cannot, where the kernel would not let it

  bool operator==(const PlannedSetting&) const = default;
};

struct ApplyPlan {
  bool bring_up = false;  // wg0 is absent: `wg-quick up`; otherwise synchronised in place
  std::vector<std::string> addresses{};  // the configured interface addresses
  uint64_t listen_port = 0;              // the configured port, 0 when none is set
  std::vector<PlannedSetting> settings{};
  std::vector<PlannedPeer> added{}, removed{}, changed{};
  size_t unchanged = 0;                                       // peers already as configured
  std::vector<std::string> routes_added{}, routes_removed{};  // through wg0, main table

  // True when the apply would change nothing on the interface.
  bool Empty() const;
};

// The plan for applying the hub configuration text `conf` (as Apply would be given it); `m`
// names the peers. Reads the live interface with read-only tool runs and changes nothing.
// Fails with the failing tool's error: "wg show: %w", "reading wg show dump: %w",
// "ip addr show: %w", "ip route show: %w" or "wg pubkey: %w".
base::Result<ApplyPlan> PlanApply(const mesh::Mesh& m, std::string_view conf);

}  // namespace corvane::wireguard
