// The live peers of wg0 with exact figures: `wg show wg0 dump` read line by line and matched
// against the inventory, as plain records for machine-readable output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::wireguard {

// A peer whose latest handshake is at most this many seconds old is online.
inline constexpr int64_t kOnlineSeconds = 180;

// One peer of the report.
struct PeerReport {
  std::string name{};        // as the status table names members; empty for an unknown key
  std::string type{};        // "venue", "quennet", "brimlet" or "unknown"
  std::string address{};     // the member's tunnel address without prefix; empty when unknown
  std::string public_key{};  // whole
  std::string endpoint{};    // "host:port", empty when none is known
  std::vector<std::string> allowed_ips{};
  uint64_t latest_handshake = 0;  // Unix seconds; 0 when there was none
  uint64_t received_bytes = 0;
  uint64_t sent_bytes = 0;

  // Seconds from the latest handshake to `now` (0 for one stamped later than `now`); nothing
  // when there was none.
  std::optional<uint64_t> SecondsSinceHandshake(int64_t now) const;
  // A handshake at most kOnlineSeconds before `now`.
  bool Online(int64_t now) const;

  bool operator==(const PeerReport&) const = default;
};

// ReportFromDump over what `wg show wg0 dump` prints; "wg show: %w" when that run fails.
base::Result<std::vector<PeerReport>> Report(const mesh::Mesh& m);

// One record per peer line of `dump`, in its order, matched against the inventory. Fails with
// "reading wg show dump: %w" when the text is not in the dump's form; the message names the
// line but never quotes it (the interface line holds the private key).
base::Result<std::vector<PeerReport>> ReportFromDump(const mesh::Mesh& m, std::string_view dump);

}  // namespace corvane::wireguard
