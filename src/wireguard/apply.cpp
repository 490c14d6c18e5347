// Applying the hub configuration: the file write, the interface test, `wg-quick up` or
// `wg syncconf`, the address and route synchronisation that `wg syncconf` leaves undone, and
// the running wg0 put back as it was when that fails.
#include "wireguard/apply.h"

#include <fmt/format.h>

#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "wireguard/addresses_internal.h"
#include "wireguard/apply_internal.h"
#include "wireguard/plan_internal.h"
#include "wireguard/routes_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;
using base::Output;
using base::Prefix;
using base::ProcessRequest;
using base::Status;
using base::Wrap;

std::string confPath = kConfPath;

Status WriteConfTo(std::string_view conf, const std::string& path) {
  // The text holds the private key: a new file is 0600 from its creation on.
  return base::WriteFileAtomic(path, conf, {.create_mode = 0600});
}

Status WriteConf(std::string_view conf) { return WriteConfTo(conf, confPath); }

bool interfaceExists(const std::string& iface) {
  return runTool(ProcessRequest{"ip", {"link", "show", iface}, std::nullopt, Output::kDiscard})
      .has_value();
}

Status syncConf(const std::string& iface) {
  const std::string line = "wg syncconf " + iface + " <(wg-quick strip " + iface + ")";
  auto run = runTool(ProcessRequest{"bash", {"-c", line}, std::nullopt, Output::kPassThrough});
  if (!run) return Fail(run.error());
  return {};
}

namespace {

// A line that begins with a box-drawing character (U+2500 to U+257F): part of a frame.
bool isFrame(std::string_view line) {
  return line.starts_with("\xe2\x94") || line.starts_with("\xe2\x95");
}

}  // namespace

std::string_view wgQuickReason(std::string_view err) {
  std::string_view reason;
  for (std::string_view line : base::Lines(err)) {
    if (line.starts_with("[!] ")) {
      reason = {};  // what went before was recovered from
    } else if (reason.empty() && !line.starts_with("[#] ") && !isFrame(base::TrimSpace(line))) {
      reason = base::TrimSpace(line);
    }
  }
  return reason;
}

namespace {

// wg-quick ACTION IFACE, output passed through.
Status wgQuick(const char* action, const std::string& iface) {
  auto run = runTool(ProcessRequest{.program = "wg-quick",
                                    .args = {action, iface},
                                    .input = std::nullopt,
                                    .output = Output::kPassThrough,
                                    .reason = wgQuickReason});
  if (!run) return Fail(run.error());
  return {};
}

}  // namespace

Status quickUp(const std::string& iface) { return wgQuick("up", iface); }

Status QuickDown(const std::string& iface) { return wgQuick("down", iface); }

namespace {

// The ranges of `wg show IFACE allowed-ips`: a key, then its ranges, on each line.
std::vector<Prefix> allowedRanges(std::string_view listing) {
  std::vector<Prefix> out;
  for (std::string_view line : base::Lines(listing)) {
    const auto words = base::Fields(line);
    for (size_t i = 1; i < words.size(); ++i) {
      if (auto prefix = base::ParsePrefix(words[i])) out.push_back(base::Masked(*prefix));
    }
  }
  return out;
}

}  // namespace

Status syncRoutes(const std::string& iface) {
  auto allowed = Capture({"wg", "show", iface, "allowed-ips"});
  if (!allowed) return Fail(Wrap("wg show", allowed.error()));
  auto routes = liveRoutes(iface);
  if (!routes) return Fail(routes.error());
  const RouteChanges changes =
      routeChanges(*routes, wantedRoutes(allowedRanges(*allowed), *routes));
  std::string batch;
  for (const Prefix& p : changes.remove) {
    batch += "route del " + base::FormatPrefix(p) + " dev " + iface + "\n";
  }
  for (const Prefix& p : changes.add) {
    batch += "route add " + base::FormatPrefix(p) + " dev " + iface + "\n";
  }
  if (batch.empty()) return {};
  auto run = runTool(ProcessRequest{"ip", {"-batch", "-"}, batch, Output::kPassThrough});
  if (!run) return Fail(Wrap("ip route", run.error()));
  return {};
}

namespace {

// syncAddresses with the interface's live addresses already read.
base::Result<std::optional<PlannedSetting>> syncAddressesFrom(
    const std::string& iface, const std::vector<Prefix>& live,
    const std::vector<std::string>& configured) {
  const AddressChange change = addressChange(live, configured);
  if (change.Empty()) return std::nullopt;
  if (!change.blocked.empty()) return addressSetting(live, configured, change);
  if (auto s = changeAddresses(iface, change); !s) return Fail(s.error());
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<PlannedSetting>> syncAddresses(
    const std::string& iface, const std::vector<std::string>& configured) {
  auto live = liveAddresses(iface);
  if (!live) return Fail(live.error());
  return syncAddressesFrom(iface, *live, configured);
}

namespace {

// What the running wg0 was before an apply changed it, to put it back should the apply fail
// half-way: a peer that holds its ranges without their routes takes traffic nowhere.
struct Before {
  std::string conf;  // `wg showconf`: the private key, port and peers
  // Its addresses; nullopt when they could not be read, and so were not changed either.
  std::optional<std::vector<Prefix>> addresses;
  std::optional<std::string> file;  // wg0.conf as it was; nullopt when there was none
};

// What putting wg0 back could not do: the failing step, and what wg0 was left with.
struct NotPutBack {
  base::Error cause;
  std::string_view left;
};

// wg0 back as it was: its peers (the configuration on standard input, since it holds the
// private key), its addresses, the routes in line with those peers, then the file.
std::optional<NotPutBack> putBack(const Before& before) {
  auto peers = runTool(ProcessRequest{
      "wg", {"syncconf", kInterface, "/dev/stdin"}, before.conf, Output::kPassThrough});
  if (!peers) {
    return NotPutBack{Wrap("wg syncconf", peers.error()),
                      "wg0 has the new peers, some of their ranges perhaps without a route"};
  }
  if (before.addresses) {
    constexpr std::string_view kLeft =
        "wg0 has its peers as before but not its addresses, some ranges perhaps without a "
        "route; wg0.conf holds the new configuration";
    std::vector<std::string> addresses;
    for (const Prefix& p : *before.addresses) addresses.push_back(base::FormatPrefix(p));
    auto live = liveAddresses(kInterface);
    if (!live) return NotPutBack{Wrap("changing address", live.error()), kLeft};
    const AddressChange change = addressChange(*live, addresses);
    // What the kernel would not let go back in place stays as it is.
    if (!change.blocked.empty())
      return NotPutBack{base::Error("changing address: " + change.blocked), kLeft};
    if (auto s = changeAddresses(kInterface, change); !s) {
      return NotPutBack{Wrap("changing address", s.error()), kLeft};
    }
  }
  if (auto s = syncRoutes(kInterface); !s) {
    return NotPutBack{Wrap("syncing routes", s.error()),
                      "wg0 has its peers and addresses as before, some of their ranges perhaps "
                      "without a route; wg0.conf holds the new configuration"};
  }
  if (auto s = before.file ? WriteConf(*before.file) : base::RemoveFile(confPath); !s) {
    return NotPutBack{Wrap("writing config", s.error()),
                      "wg0 runs as before; wg0.conf holds the new configuration"};
  }
  return std::nullopt;
}

// The failure of a step after the peers changed, with wg0 put back as it was, or with what it
// was left as when that fails too.
base::Error undone(const Before& before, base::Error failure) {
  const std::string message = failure.Message();
  if (auto not_back = putBack(before)) {
    return base::Error(fmt::format("{}; putting wg0 back failed too ({}): {}", message,
                                   not_back->cause.Message(), not_back->left));
  }
  return base::Error(
      fmt::format("{}; wg0 and its configuration file were put back as they were", message));
}

}  // namespace

base::Result<ApplyOutcome> Apply(std::string_view conf) {
  Before before;
  if (base::Exists(confPath)) {
    auto file = base::ReadFile(confPath);
    if (!file) return Fail(Wrap("reading config", file.error()));
    before.file = std::move(*file);
  }
  if (auto s = WriteConf(conf); !s) return Fail(Wrap("writing config", s.error()));
  if (!interfaceExists(kInterface)) {
    if (auto s = quickUp(kInterface); !s) return Fail(Wrap("wg-quick up", s.error()));
    return ApplyOutcome{};
  }
  auto running = Capture({"wg", "showconf", kInterface});
  if (!running) return Fail(Wrap("wg showconf", running.error()));
  before.conf = std::move(*running);
  if (auto s = syncConf(kInterface); !s) return Fail(Wrap("wg syncconf", s.error()));
  // The addresses before the routes: the routes the kernel makes for them decide which ranges
  // need one of their own.
  auto live = liveAddresses(kInterface);
  if (!live) return Fail(undone(before, Wrap("changing address", live.error())));
  before.addresses = *live;
  ApplyOutcome outcome;
  auto left = syncAddressesFrom(kInterface, *live, parseConf(conf).addresses);
  if (!left) return Fail(undone(before, Wrap("changing address", left.error())));
  if (*left) outcome.left.push_back(std::move(**left));
  if (auto s = syncRoutes(kInterface); !s) {
    return Fail(undone(before, Wrap("syncing routes", s.error())));
  }
  return outcome;
}

}  // namespace corvane::wireguard
