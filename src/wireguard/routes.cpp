// The routes through wg0, what `wg-quick up` would make of the peers' ranges, and the text and
// tool helpers they are read with.
#include "wireguard/routes.h"

#include <algorithm>

#include "wireguard/tool.h"

namespace corvane::wireguard {

using base::Prefix;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t";
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    out.push_back(line.substr(pos, end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

base::Result<std::string> capture(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  auto run = runTool(base::ProcessRequest{program, args, std::nullopt, base::Output::kCapture});
  if (!run) return base::Fail(run.error());
  return std::move(run->out);
}

void readRoutes(std::string_view listing, Routes& routes) {
  for (std::string_view line : lines(listing)) {
    const auto words = fields(line);
    if (words.empty()) continue;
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
  for (const char* family : {"-4", "-6"}) {
    auto listing = capture({"ip", family, "route", "show", "table", "main", "dev", iface});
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
    if (p.bits == 0) continue;
    const bool covered = std::any_of(routes.kernel.begin(), routes.kernel.end(),
                                     [&](const Prefix& k) { return base::Contains(k, p); });
    if (!covered && !holds(wanted, p)) wanted.push_back(p);
  }
  return wanted;
}

RouteChanges routeChanges(const Routes& routes, const std::vector<Prefix>& wanted) {
  RouteChanges changes;
  for (const Prefix& p : routes.other) {
    if (!holds(wanted, p)) changes.remove.push_back(p);
  }
  for (const Prefix& p : wanted) {
    if (!holds(routes.other, p)) changes.add.push_back(p);
  }
  return changes;
}

}  // namespace corvane::wireguard
