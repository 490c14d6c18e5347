// The member's tunnel: the service manager's commands, the comparison of two configurations
// section by section, and the handshake and echo that show the tunnel works.
#include "wireguard/member.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/cidr.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "wireguard/addresses_internal.h"
#include "wireguard/apply.h"
#include "wireguard/apply_internal.h"
#include "wireguard/member_internal.h"
#include "wireguard/plan_internal.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;
using base::Output;
using base::ProcessRequest;
using base::Result;
using base::Status;

std::string memberConfDir = "/etc/wireguard";

namespace {

// Runs a tool with its output kept; a failing one's own words end the error (wg-quick's read
// past the steps it tells as it goes).
Status quiet(std::string program, std::vector<std::string> args) {
  const bool wg_quick = program == "wg-quick";
  auto run = runTool(ProcessRequest{.program = std::move(program),
                                    .args = std::move(args),
                                    .input = std::nullopt,
                                    .output = Output::kCapture,
                                    .reason = wg_quick ? wgQuickReason : nullptr});
  if (!run) return Fail(run.error());
  return {};
}

std::string unit(const std::string& iface) { return "wg-quick@" + iface; }

// Whether systemd runs this machine's services: /run/systemd/system exists.
bool systemdRuns() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// The settings of one section of a configuration: its "Key = Value" lines without comments,
// blanks around them or the case of the key, in order.
struct Section {
  std::string name;
  std::vector<std::string> settings;
  bool operator==(const Section&) const = default;
};

std::vector<Section> sections(std::string_view text) {
  std::vector<Section> out;
  for (std::string_view line : base::Lines(text)) {
    line = base::TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      out.push_back({.name = std::string(line), .settings = {}});
      continue;
    }
    if (out.empty()) continue;  // wg-quick ignores what comes before the first section
    const size_t eq = line.find('=');
    std::string key(base::TrimSpace(line.substr(0, std::min(eq, line.size()))));
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string_view value =
        eq == std::string_view::npos ? "" : base::TrimSpace(line.substr(eq + 1));
    out.back().settings.push_back(key + "=" + std::string(value));
  }
  return out;
}

}  // namespace

std::string MemberConfPath(const std::string& iface) {
  return base::JoinPath(memberConfDir, iface + ".conf");
}

Status WriteMemberConf(const std::string& iface, std::string_view conf) {
  if (auto s = base::MkdirAll(memberConfDir, 0700); !s) return s;
  return base::WriteOwnerOnly(MemberConfPath(iface), conf, "writing " + MemberConfPath(iface),
                              base::Place::kPrivateDir);
}

bool IsInterfaceName(std::string_view name) {
  return !name.empty() && name.size() <= 15 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "0123456789_=+.-") == std::string_view::npos;
}

MemberTunnel ReadMemberConf(std::string_view conf) {
  const HubConf parsed = parseConf(conf);
  MemberTunnel t{.addresses = parsed.addresses};
  if (!parsed.peers.empty()) {
    t.hub_public_key = parsed.peers.front().public_key;
    t.hub_endpoint = parsed.peers.front().endpoint;
    t.has_peer = true;
  }
  return t;
}

ConfChange CompareConf(std::string_view running, std::string_view next) {
  const std::vector<Section> a = sections(running), b = sections(next);
  if (a == b) return ConfChange::kNone;
  auto interface = [](const std::vector<Section>& s) {
    auto it = std::ranges::find_if(
        s, [](const Section& x) { return base::EqualFoldASCII(x.name, "[Interface]"); });
    return it == s.end() ? Section{} : *it;
  };
  return interface(a) == interface(b) ? ConfChange::kPeers : ConfChange::kInterface;
}

bool CarriesAddresses(const std::string& iface, std::string_view conf) {
  auto live = liveAddresses(iface);
  if (!live) return false;
  for (const std::string& address : parseConf(conf).addresses) {
    auto prefix = lenientAddress(address);
    if (!prefix || std::ranges::find(*live, *prefix) == live->end()) return false;
  }
  return true;
}

Result<std::string> BringUp(const std::string& iface) {
  if (systemdRuns()) {
    if (auto s = quiet("systemctl", {"enable", "--now", unit(iface)}); !s) return Fail(s.error());
    return "systemctl enable --now " + unit(iface);
  }
  if (auto s = quiet("wg-quick", {"up", iface}); !s) return Fail(s.error());
  return "wg-quick up " + iface;
}

Result<std::string> Restart(const std::string& iface) {
  if (systemdRuns() &&
      runTool(ProcessRequest{
          "systemctl", {"is-active", "--quiet", unit(iface)}, std::nullopt, Output::kDiscard})) {
    if (auto s = quiet("systemctl", {"restart", unit(iface)}); !s) return Fail(s.error());
    return "systemctl restart " + unit(iface);
  }
  std::string ran;
  if (interfaceExists(iface)) {
    // The hooks of the new file go down with it; one that fails there (a rule the old file did
    // not make) leaves the interface gone all the same, which is all that matters here.
    auto down = quiet("wg-quick", {"down", iface});
    if (!down && interfaceExists(iface)) return Fail(down.error());
    ran = "wg-quick down " + iface + ", ";
  }
  auto up = BringUp(iface);
  if (!up) return Fail(up.error());
  return ran + *up;
}

Status SyncPeers(const std::string& iface) {
  if (auto s = syncConf(iface); !s) return Fail(base::Wrap("wg syncconf", s.error()));
  if (auto s = syncRoutes(iface); !s) return Fail(base::Wrap("syncing routes", s.error()));
  return {};
}

Status RenewHandshake(const std::string& iface) {
  const std::string line = "wg setconf " + iface + " <(wg-quick strip " + iface + ")";
  auto run = runTool(ProcessRequest{"bash", {"-c", line}, std::nullopt, Output::kCapture});
  if (!run) return Fail(base::Wrap("wg setconf", run.error()));
  return {};
}

Result<int64_t> LatestHandshake(const std::string& iface, const std::string& public_key) {
  auto listing = Capture({"wg", "show", iface, "latest-handshakes"});
  if (!listing) return Fail(base::Wrap("wg show", listing.error()));
  for (std::string_view line : base::Lines(*listing)) {
    const auto words = base::Fields(line);
    if (words.size() != 2 || words[0] != public_key) continue;
    int64_t when = 0;
    std::from_chars(words[1].data(), words[1].data() + words[1].size(), when);
    return when;
  }
  return 0;
}

Result<bool> Ping(const std::string& address, std::chrono::milliseconds timeout) {
  const double seconds = std::max<double>(0.1, timeout.count() / 1000.0);
  auto run =
      runTool(ProcessRequest{"ping",
                             {"-c", "1", "-n", "-q", "-W", fmt::format("{:.1f}", seconds), address},
                             std::nullopt,
                             Output::kDiscard});
  if (run) return true;
  if (run.error().Errno() == ENOENT) {
    return Fail("ping is not installed (Debian package iputils-ping)");
  }
  return false;
}

}  // namespace corvane::wireguard
