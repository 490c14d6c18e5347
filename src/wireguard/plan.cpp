// The plan of an apply: the configuration text against the live wg0, peer by peer, setting by
// setting and route by route, predicted the way Apply's tools will act.
#include "wireguard/plan.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "base/cidr.h"
#include "base/strings.h"
#include "wireguard/addresses_internal.h"
#include "wireguard/apply.h"
#include "wireguard/plan_internal.h"
#include "wireguard/report.h"
#include "wireguard/report_internal.h"
#include "wireguard/routes_internal.h"
#include "wireguard/status.h"
#include "wireguard/status_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::EqualFoldASCII;
using base::Fail;
using base::Prefix;
using base::TrimSpace;

namespace {

void appendList(std::vector<std::string>& out, std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (std::string_view item = TrimSpace(value.substr(0, comma)); !item.empty()) {
      out.emplace_back(item);
    }
    // Must come before the step past the comma: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// lenientAddress with the host bits cleared: the range as WireGuard keeps it.
std::optional<Prefix> lenientRange(std::string_view text) {
  return lenientAddress(text).transform(base::Masked);
}

// A range as WireGuard keeps it, or the text itself when it is none.
std::string rangeText(std::string_view text) {
  auto p = lenientRange(text);
  return p ? base::FormatPrefix(*p) : std::string(text);
}

std::vector<std::string> rangeTexts(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& r : list) out.push_back(rangeText(r));
  return out;
}

// Takes a copy, so the caller's list keeps the order in which it is shown.
std::vector<std::string> sorted(std::vector<std::string> list) {
  std::ranges::sort(list);
  return list;
}

// A key that the inventory does not hold keeps the type "unknown" and an empty name.
// live_allowed_ips is left empty; PlanApply fills it for a changed peer.
PlannedPeer planned(const KeyMap& keys, std::string_view key, std::vector<std::string> ranges) {
  PlannedPeer p{
      .type = "unknown", .public_key = std::string(key), .allowed_ips = std::move(ranges)};
  if (auto it = keys.find(key); it != keys.end()) {
    p.name = it->second.name;
    p.type = it->second.peer_type;
  }
  return p;
}

// The public key of a private key, by `wg pubkey`.
base::Result<std::string> publicKeyOf(const std::string& private_key) {
  // `wg pubkey` reads the private key from standard input, so it is handed over there and does not
  // appear among the command's arguments.
  auto run =
      runTool(base::ProcessRequest{"wg", {"pubkey"}, private_key, base::Output::kCapture, 4096});
  if (!run) return Fail(base::Wrap("wg pubkey", run.error()));
  // The tool ends its output with a newline, which must not become part of the key shown.
  return std::string(TrimSpace(run->out));
}

// Every configured range of every peer, in order: what `wg show allowed-ips` lists once the
// configuration is in place.
std::vector<Prefix> configuredRanges(const HubConf& conf) {
  // Text that is no range is skipped here, though rangeText keeps it in the peer's own list.
  // Repeated ranges stay in; wantedRoutes drops them.
  std::vector<Prefix> out;
  for (const ConfPeer& p : conf.peers) {
    for (const std::string& r : p.allowed_ips) {
      if (auto prefix = lenientRange(r)) out.push_back(*prefix);
    }
  }
  return out;
}

void setRoutes(ApplyPlan& plan, const RouteChanges& changes) {
  for (const Prefix& p : changes.add) plan.routes_added.push_back(base::FormatPrefix(p));
  for (const Prefix& p : changes.remove) plan.routes_removed.push_back(base::FormatPrefix(p));
}

// wg0 is absent: `wg-quick up` gives it the configured addresses, whose ranges the kernel
// routes, then every peer and a route for each of their ranges outside those.
ApplyPlan planBringUp(const KeyMap& keys, const HubConf& conf) {
  ApplyPlan plan{.bring_up = true};
  for (const ConfPeer& p : conf.peers) {
    plan.added.push_back(planned(keys, p.public_key, rangeTexts(p.allowed_ips)));
  }
  // There is no interface to read, so the kernel's routes are derived from the addresses. `other`
  // stays empty, and routeChanges therefore finds nothing to remove.
  Routes routes;
  for (const std::string& a : conf.addresses) {
    auto prefix = lenientRange(a);
    if (prefix && prefix->bits < prefix->MaxBits()) routes.kernel.push_back(*prefix);
  }
  setRoutes(plan, routeChanges(routes, wantedRoutes(configuredRanges(conf), routes)));
  return plan;
}

}  // namespace

// Formats both sides alike but keeps the host bits, since these are addresses and not ranges. An
// unparsable configured address is shown as written. The change counts as applied only when
// `change.blocked` gives no reason against it.
PlannedSetting addressSetting(const std::vector<Prefix>& live,
                              const std::vector<std::string>& configured,
                              const AddressChange& change) {
  std::vector<std::string> live_texts, configured_texts;
  for (const Prefix& a : live) live_texts.push_back(base::FormatPrefix(a));
  for (const std::string& a : configured) {
    auto parsed = lenientAddress(a);
    configured_texts.push_back(parsed ? base::FormatPrefix(*parsed) : a);
  }
  return {.setting = "address",
          .live = base::JoinComma(live_texts),
          .configured = base::JoinComma(configured_texts),
          .applied = change.blocked.empty(),
          .not_in_place = change.blocked};
}

bool ApplyPlan::Empty() const {
  // A setting that cannot be changed in place does not count, so a plan can be Empty() while
  // `settings` still lists a blocked address change.
  const bool settings_change = std::ranges::any_of(settings, &PlannedSetting::applied);
  return !bring_up && !settings_change && added.empty() && removed.empty() && changed.empty() &&
         routes_added.empty() && routes_removed.empty();
}

HubConf parseConf(std::string_view text) {
  HubConf conf;
  // Lines before the first section, or in a section of another name, are ignored.
  enum { kNone, kInterface, kPeer } section = kNone;
  for (std::string_view line : base::Lines(text)) {
    // Without a "#", find returns npos and substr keeps the whole line.
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.starts_with('[')) {
      section = EqualFoldASCII(line, "[Interface]") ? kInterface
                : EqualFoldASCII(line, "[Peer]")    ? kPeer
                                                    : kNone;
      // Every [Peer] header opens a new entry, so peers.back() below exists whenever the section
      // is kPeer.
      if (section == kPeer) conf.peers.emplace_back();
      continue;
    }
    // Splits at the first "=" only, because base64 keys usually end in "=" and that must stay in
    // the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    if (section == kInterface) {
      if (EqualFoldASCII(key, "Address")) {
        appendList(conf.addresses, value);
      } else if (EqualFoldASCII(key, "ListenPort")) {
        uint64_t port = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        // The whole value must be a number: "51820x" leaves the port as it was, 0 if none was read
        // before.
        if (ec == std::errc() && ptr == value.data() + value.size()) conf.listen_port = port;
      } else if (EqualFoldASCII(key, "PrivateKey")) {
        // Unlike the lists, a repeated PrivateKey, PublicKey or Endpoint replaces the earlier
        // value.
        conf.private_key = value;
      }
    } else if (section == kPeer) {
      if (EqualFoldASCII(key, "PublicKey")) {
        conf.peers.back().public_key = value;
      } else if (EqualFoldASCII(key, "AllowedIPs")) {
        appendList(conf.peers.back().allowed_ips, value);
      } else if (EqualFoldASCII(key, "Endpoint")) {
        conf.peers.back().endpoint = value;
      }
    }
  }
  return conf;
}

base::Result<ApplyPlan> PlanApply(const mesh::Mesh& m, std::string_view conf_text) {
  // Must stay alive and unchanged to the end: the peer map below holds pointers and views into it.
  const HubConf conf = parseConf(conf_text);
  const KeyMap keys = buildKeyMap(m);
  ApplyPlan plan;
  if (!interfaceExists(kInterface)) {
    plan = planBringUp(keys, conf);
  } else {
    auto text = Capture({"wg", "show", kInterface, "dump"});
    if (!text) return Fail(base::Wrap("wg show", text.error()));
    // The dump's fields are views into `text`, so whatever goes into the plan has to be copied out
    // as strings.
    auto dump = parseWgDump(*text);
    if (!dump) return Fail(base::Wrap("reading wg show dump", dump.error()));

    // Peers: `wg syncconf` adds, removes and sets the ranges of exactly these.
    std::unordered_map<std::string_view, const ConfPeer*> wanted;
    for (const ConfPeer& p : conf.peers) wanted.emplace(p.public_key, &p);
    std::unordered_map<std::string_view, const DumpPeer*> live;
    for (const DumpPeer& p : dump->peers) live.emplace(p.public_key, &p);
    for (const ConfPeer& p : conf.peers) {
      auto it = live.find(p.public_key);
      std::vector<std::string> ranges = rangeTexts(p.allowed_ips);
      if (it == live.end()) {
        plan.added.push_back(planned(keys, p.public_key, std::move(ranges)));
        continue;
      }
      std::vector<std::string> now = splitAllowedIPs(it->second->allowed_ips);
      if (sorted(ranges) == sorted(rangeTexts(now))) {
        ++plan.unchanged;
        continue;
      }
      PlannedPeer changed = planned(keys, p.public_key, std::move(ranges));
      // The live ranges are kept as `wg` printed them, not in the normalised form used for the
      // comparison.
      changed.live_allowed_ips = std::move(now);
      plan.changed.push_back(std::move(changed));
    }
    // The other direction: live peers whose key the configuration lacks. Their ranges come from
    // the dump, as there are no configured ones.
    for (const DumpPeer& p : dump->peers) {
      if (!wanted.contains(p.public_key)) {
        plan.removed.push_back(planned(keys, p.public_key, splitAllowedIPs(p.allowed_ips)));
      }
    }

    // The interface's own settings: the sync sets the port and the key, and the apply then
    // replaces the addresses where the kernel lets it.
    auto addresses = liveAddresses(kInterface);
    if (!addresses) return Fail(addresses.error());
    const AddressChange change = addressChange(*addresses, conf.addresses);
    // A blocked change is listed too, with `applied` false and the reason, so that the difference
    // is not hidden.
    if (!change.Empty())
      plan.settings.push_back(addressSetting(*addresses, conf.addresses, change));
    // 0 means that the configuration sets no readable port; no difference is reported then.
    if (conf.listen_port != 0 && conf.listen_port != dump->iface.listen_port) {
      plan.settings.push_back({"listen_port", std::to_string(dump->iface.listen_port),
                               std::to_string(conf.listen_port), true});
    }
    // The private keys are compared but only the public ones enter the plan. `wg pubkey` runs only
    // when the keys differ, so its failure can fail the plan only then.
    if (!conf.private_key.empty() && conf.private_key != dump->iface.private_key) {
      auto key = publicKeyOf(conf.private_key);
      if (!key) return Fail(key.error());
      plan.settings.push_back({"public_key", std::string(dump->iface.public_key), *key, true});
    }

    // Routes: what syncRoutes does once the peers and the addresses are in place.
    auto routes = liveRoutes(kInterface);
    if (!routes) return Fail(routes.error());
    // Must precede wantedRoutes, which leaves out ranges the kernel routes cover. When the address
    // change is blocked the live addresses stay, and so do their kernel routes as read.
    if (change.blocked.empty())
      routes->kernel = kernelRoutesAfter(routes->kernel, *addresses, change);
    setRoutes(plan, routeChanges(*routes, wantedRoutes(configuredRanges(conf), *routes)));
  }
  // Set after both branches, because the result of planBringUp replaces the whole plan and does
  // not carry these two.
  plan.addresses = conf.addresses;
  plan.listen_port = conf.listen_port;
  return plan;
}

}  // namespace corvane::wireguard
