// The readers of ip's answers and the endpoint's resolver, which the host check's tests reach
// or replace.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"
#include "wireguard/host.h"

namespace corvane::wireguard {

// The host's parts of `ip -j addr show` and `ip -j -4 route show` (or -6, `v6`) answers, for
// ReadHost and tests.
base::Result<std::vector<HostAddress>> parseAddresses(std::string_view json);
base::Result<std::vector<HostRoute>> parseRoutes(std::string_view json, bool v6);

// Resolves a hub endpoint's host name to its addresses; an IP address is itself. Nothing when it
// cannot be resolved. Tests put a fake in its place.
extern std::function<std::vector<base::Prefix>(const std::string& host)> resolveEndpoint;

}  // namespace corvane::wireguard
