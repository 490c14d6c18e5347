// The parts of the apply plan that apply and the tests share: the configuration text as the plan
// reads it, and the address setting of an address change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "wireguard/addresses_internal.h"
#include "wireguard/plan.h"

namespace corvane::wireguard {

// The address setting for an address change (see addressChange): the live and configured
// addresses, and whether the apply makes the change in place.
PlannedSetting addressSetting(const std::vector<base::Prefix>& live,
                              const std::vector<std::string>& configured,
                              const AddressChange& change);

// The parts of a WireGuard configuration text that the plan compares.
struct ConfPeer {
  std::string public_key{};
  std::vector<std::string> allowed_ips{};
  std::string endpoint{};
};
struct HubConf {
  std::vector<std::string> addresses{};
  uint64_t listen_port = 0;
  std::string private_key{};
  std::vector<ConfPeer> peers{};
};

// Reads a configuration as wg-quick does: sections, "Key = Value" lines (keys in any case),
// comments from "#" on; repeated Address and AllowedIPs lines add to the list.
HubConf parseConf(std::string_view text);

}  // namespace corvane::wireguard
