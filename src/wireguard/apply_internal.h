// The steps of an apply that its tests reach one by one, and where it writes the configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wireguard/plan.h"

namespace corvane::wireguard {

// Where WriteConf stores the text: kConfPath; tests point it at a scratch file.
extern std::string confPath;

// bash -c "wg syncconf IFACE <(wg-quick strip IFACE)", output passed through.
base::Status syncConf(const std::string& iface);

// wg-quick up IFACE, output passed through.
base::Status quickUp(const std::string& iface);

// What wg-quick says of its failure: it tells each step it runs ("[#] ...") before the step's
// own words, and a fallback ("[!] ...") after the error it recovers from (no kernel module:
// wireguard-go instead), so its reason is the first line of a step's words since the last
// fallback. wireguard-go's framed notice (lines of box-drawing characters around "Running
// wireguard-go is not required ...") that it shows whether or not it fails is left out.
std::string_view wgQuickReason(std::string_view err);

// Gives the running IFACE the `configured` addresses in place where addressChange allows it.
// Returns the address setting when it does not, nothing when the addresses are as configured
// now. Fails with "ip addr show: %w" or "ip address: %w".
base::Result<std::optional<PlannedSetting>> syncAddresses(
    const std::string& iface, const std::vector<std::string>& configured);

// Brings the main-table routes through IFACE in line with its peers' allowed ranges as
// `wg-quick up` would set them: one route per range not already covered by the interface's own
// address, none for a range no peer holds. Default ranges (/0) and kernel routes are left alone.
base::Status syncRoutes(const std::string& iface);

}  // namespace corvane::wireguard
