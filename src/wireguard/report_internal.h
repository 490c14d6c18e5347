// The reading of `wg show wg0 dump` line by line, which the report, the apply plan and their
// tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::wireguard {

// The dump's first line: the interface. The fields point into the dump text.
struct DumpInterface {
  std::string_view private_key{};
  std::string_view public_key{};
  uint64_t listen_port = 0;
};

// A peer line of the dump; "(none)" and "off" are read as empty.
struct DumpPeer {
  std::string_view public_key{};
  std::string_view endpoint{};
  std::string_view allowed_ips{};  // comma-separated, as printed
  uint64_t latest_handshake = 0;
  uint64_t received_bytes = 0;
  uint64_t sent_bytes = 0;
};

struct WgDump {
  DumpInterface iface{};
  std::vector<DumpPeer> peers{};
};

// Reads the dump of one interface: the interface line (4 tab-separated fields), then one line of
// 8 fields per peer; blank lines are skipped. Fails with "line N: ..." on anything else.
base::Result<WgDump> parseWgDump(std::string_view text);

// The ranges of a comma-separated allowed-ips field, in order.
std::vector<std::string> splitAllowedIPs(std::string_view text);

}  // namespace corvane::wireguard
