// The routes through wg0, and what `wg-quick up` would make of the peers' ranges.
#include <algorithm>

#include "base/strings.h"
#include "wireguard/routes_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Prefix;

// Adds to `routes` without clearing it, so that liveRoutes can collect both address families in
// one record.
void readRoutes(std::string_view listing, Routes& routes) {
  for (std::string_view line : base::Lines(listing)) {
    const auto words = base::Fields(line);
    if (words.empty()) continue;
    // `ip` prints a host route as a bare address, without /32 or /128, so both forms must parse.
    auto prefix = base::ParseAddressOrPrefix(words[0]);
    // "default" and typed routes (unreachable, blackhole, ...) are not wg-quick's.
    if (!prefix || prefix->bits == 0) continue;
    bool kernel = false;
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "proto" && words[i + 1] == "kernel") kernel = true;
    }
    (kernel ? routes.kernel : routes.other).push_back(base::Masked(*prefix));
  }
}

base::Result<Routes> liveRoutes(const std::string& iface) {
  Routes routes;
  // One run of `ip route show` lists a single family, hence two.
  for (const char* family : {"-4", "-6"}) {
    auto listing = Capture({"ip", family, "route", "show", "table", "main", "dev", iface});
    if (!listing) return base::Fail(base::Wrap("ip route show", listing.error()));
    readRoutes(*listing, routes);
  }
  return routes;
}

namespace {

bool holds(const std::vector<Prefix>& list, const Prefix& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

std::vector<Prefix> wantedRoutes(const std::vector<Prefix>& allowed, const Routes& routes) {
  std::vector<Prefix> wanted;
  for (const Prefix& p : allowed) {
    // Default routes are left out here as in readRoutes, so they are neither added nor removed.
    if (p.bits == 0) continue;
    const bool covered = std::any_of(routes.kernel.begin(), routes.kernel.end(),
                                     [&](const Prefix& k) { return base::Contains(k, p); });
    if (!covered && !holds(wanted, p)) wanted.push_back(p);
  }
  return wanted;
}

RouteChanges routeChanges(const Routes& routes, const std::vector<Prefix>& wanted) {
  RouteChanges changes;
  // Kernel routes are not looked at, so they are never removed. With other {A, B} and wanted {B,
  // C}, A is removed, C added and B left alone.
  for (const Prefix& p : routes.other) {
    if (!holds(wanted, p)) changes.remove.push_back(p);
  }
  for (const Prefix& p : wanted) {
    if (!holds(routes.other, p)) changes.add.push_back(p);
  }
  return changes;
}

}  // namespace corvane::wireguard
