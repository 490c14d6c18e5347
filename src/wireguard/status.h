// The peer status report: the `wg show wg0` report read peer by peer and matched against the
// inventory, one row of text fields per peer (the command layer prints them as a table).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::wireguard {

// One row of the report. PublicKey and Endpoint are carried for callers, not printed.
struct PeerStatus {
  std::string name{};
  std::string type{};
  std::string address{};
  std::string public_key{};
  std::string endpoint{};
  std::string handshake{};
  std::string transfer{};

  bool operator==(const PeerStatus&) const = default;
};

// StatusFromOutput with an empty report: runs `wg show wg0` itself.
base::Result<std::vector<PeerStatus>> Status(const mesh::Mesh& m);

// One row per peer block of `output`, in report order. An empty `output` is replaced by what
// `wg show wg0` prints ("wg show: %w" when that fails); a given report never fails.
base::Result<std::vector<PeerStatus>> StatusFromOutput(const mesh::Mesh& m,
                                                       std::string_view output);

}  // namespace corvane::wireguard
