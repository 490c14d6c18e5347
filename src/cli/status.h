// `status` and `hub status`: the live peers of wg0 matched against the inventory, as a table,
// as JSON or as Prometheus metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.h"
#include "mesh/mesh.h"
#include "wireguard/report.h"
#include "wireguard/status.h"

namespace corvane::cli {

// The top-level shortcut and the hub group's command: the same handler and flags.
extern Command statusCmd, hubStatusCmd;

// The table of `status`: a header line, then one line per row, each ending in a newline; the
// first four columns padded to 18, 10, 15 and 15 characters.
std::string FormatStatus(const std::vector<wireguard::PeerStatus>& peers);

// An array with one object per peer, in report order; `now` (Unix seconds) decides the age of
// each handshake and whether the peer is online.
std::string StatusJSON(const std::vector<wireguard::PeerReport>& peers, int64_t now);

// The exposition for the node exporter's textfile collector: per peer its transfer counters,
// latest handshake and online state; the inventory's members by kind; the pending requests.
std::string StatusMetrics(const std::vector<wireguard::PeerReport>& peers, const mesh::Mesh& m,
                          size_t pending_requests, int64_t now);

}  // namespace corvane::cli
