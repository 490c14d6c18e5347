// `apply` and `hub apply`, and the plan of `--dry-run` in words and as JSON.
#include "cli/apply.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "api/handlers.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/standby.h"
#include "config/generate.h"
#include "wireguard/apply.h"
#include "wireguard/host.h"
#include "wireguard/tool.h"

namespace corvane::cli {

using wireguard::ApplyPlan;
using wireguard::PlannedPeer;
using wireguard::PlannedSetting;

namespace {

// What a setting's change means, and what to do about it.
std::string settingText(const PlannedSetting& s) {
  if (s.setting == "address") {
    const std::string change =
        fmt::format("Address: wg0 has {}, the configuration {}", s.live.empty() ? "none" : s.live,
                    s.configured.empty() ? "none" : s.configured);
    if (s.applied) return change + ": replaced in place, the routes through wg0 kept.\n";
    return fmt::format(
        "{}. It cannot change in place ({}): run `wg-quick down wg0`, then `corvane apply`, "
        "which brings wg0 up with the new address (every tunnel is down in between).\n",
        change, s.not_in_place);
  }
  if (s.setting == "listen_port") {
    return fmt::format(
        "Listen port: {} -> {}, changed in place. Members reach the hub at the port their "
        "configuration names: give each its new configuration (`corvane venue config NAME`, "
        "and likewise for quennet and brimlet units).\n",
        s.live, s.configured);
  }
  return fmt::format(
      "Public key: {} -> {}, changed in place: the hub key file holds another key than wg0 runs "
      "with. Every member must get the new key in its configuration, or its tunnel stops.\n",
      s.live, s.configured);
}

// The peers under a title, one aligned line each: kind, name (the key when no member holds it)
// and ranges; for a changed peer its ranges now, then as they would be.
void peerSection(std::string& out, std::string_view title, const std::vector<PlannedPeer>& peers,
                 bool changed) {
  if (peers.empty()) return;
  out += fmt::format("{} ({}):\n", title, peers.size());
  auto ranges = [](const std::vector<std::string>& list) {
    return list.empty() ? std::string("(none)") : base::JoinComma(list);
  };
  base::TabWriter table;
  for (const PlannedPeer& p : peers) {
    std::string shown = changed ? ranges(p.live_allowed_ips) + " -> " : "";
    shown += ranges(p.allowed_ips);
    // A member's name as the inventory holds it, shown so that it cannot steer the terminal.
    table.AddRow({"  " + p.type, p.name.empty() ? p.public_key : base::Printable(p.name), shown});
  }
  out += table.Render();
}

void routeSection(std::string& out, const char* title, const std::vector<std::string>& routes) {
  if (routes.empty()) return;
  out += fmt::format("{} ({}):\n", title, routes.size());
  for (const std::string& r : routes) out += "  " + r + "\n";
}

void peersJSON(base::JsonWriter& w, const char* key, const std::vector<PlannedPeer>& peers,
               bool with_live) {
  w.Key(key).BeginArray();
  for (const PlannedPeer& p : peers) {
    w.BeginObject();
    w.Key("name").StringOrNull(p.name);
    w.Key("type").String(p.type);
    w.Key("public_key").String(p.public_key);
    if (with_live) w.Key("live_allowed_ips").Strings(p.live_allowed_ips);
    w.Key("allowed_ips").Strings(p.allowed_ips);
    w.EndObject();
  }
  w.EndArray();
}

// A setting's value as JSON: a port as a number, anything else as text.
void settingValue(base::JsonWriter& w, const PlannedSetting& s, const std::string& value) {
  unsigned port = 0;
  const char* end = value.data() + value.size();
  if (s.setting == "listen_port" && std::from_chars(value.data(), end, port).ptr == end &&
      !value.empty()) {
    w.Uint(port);
  } else {
    w.String(value);
  }
}

}  // namespace

std::string PlanText(const ApplyPlan& plan) {
  std::string out;
  if (plan.bring_up) {
    out += fmt::format(
        "wg0 does not exist: apply would write {} and bring wg0 up with `wg-quick up wg0` "
        "(address {}, listen port {}).\n",
        wireguard::kConfPath, plan.addresses.empty() ? "none" : base::JoinComma(plan.addresses),
        plan.listen_port);
  } else {
    out += fmt::format("wg0 is up: apply would write {} and synchronise wg0 in place.\n",
                       wireguard::kConfPath);
  }
  for (const PlannedSetting& s : plan.settings) out += settingText(s);
  peerSection(out, "Peers to add", plan.added, false);
  peerSection(out, "Peers to remove", plan.removed, false);
  peerSection(out, "Peers whose allowed ranges change", plan.changed, true);
  routeSection(out, "Routes to add through wg0", plan.routes_added);
  routeSection(out, "Routes to remove from wg0", plan.routes_removed);
  if (!plan.bring_up) {
    out += plan.Empty()
               ? fmt::format("Nothing would change: {} peers as configured.\n", plan.unchanged)
               : fmt::format("Peers unchanged: {}.\n", plan.unchanged);
  }
  return out;
}

std::string PlanJSON(const ApplyPlan& plan) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("interface").String(wireguard::kInterface);
  w.Key("action").String(plan.bring_up ? "up" : "sync");
  w.Key("config_file").String(wireguard::kConfPath);
  w.Key("changes").Bool(!plan.Empty());
  w.Key("address").Strings(plan.addresses);
  if (plan.listen_port != 0) {
    w.Key("listen_port").Uint(plan.listen_port);
  } else {
    w.Key("listen_port").Null();
  }
  w.Key("settings").BeginArray();
  for (const PlannedSetting& s : plan.settings) {
    w.BeginObject();
    w.Key("setting").String(s.setting);
    settingValue(w.Key("live"), s, s.live);
    settingValue(w.Key("configured"), s, s.configured);
    w.Key("applied_in_place").Bool(s.applied);
    w.EndObject();
  }
  w.EndArray();
  peersJSON(w, "peers_added", plan.added, false);
  peersJSON(w, "peers_removed", plan.removed, false);
  peersJSON(w, "peers_changed", plan.changed, true);
  w.Key("peers_unchanged").Uint(plan.unchanged);
  w.Key("routes_added").Strings(plan.routes_added);
  w.Key("routes_removed").Strings(plan.routes_removed);
  w.EndObject();
  return w.Finish();
}

void ReportApplied(Command& cmd, const wireguard::ApplyOutcome& outcome, std::string_view done) {
  if (outcome.left.empty()) {
    fmt::print("{}\n", done);
    return;
  }
  std::string out = "Hub config applied, except what wg0 cannot take in place:\n";
  for (const PlannedSetting& s : outcome.left) out += settingText(s);
  fmt::print("{}", out);
  cmd.exit_status = kExitApplyUnfinished;
}

TakenApplyRequest::TakenApplyRequest(const std::string& mesh_path)
    : path_(api::ApplyRequestPath(mesh_path)) {
  if (!base::Exists(path_)) return;
  auto text = base::ReadFile(path_, std::numeric_limits<size_t>::max(), base::Place::kPrivateDir);
  if (text && base::RemoveFile(path_)) text_ = std::move(*text);
}

TakenApplyRequest::~TakenApplyRequest() {
  if (text_ && !answered_) {
    (void)base::WriteFileAtomic(path_, *text_,
                                {.create_mode = 0600, .place = base::Place::kPrivateDir});
  }
}

namespace {

bool dryRun = false;  // --dry-run

// Regenerates the hub configuration with the real private key and applies it to wg0; the tools'
// own output reaches the terminal before the confirmation. With --dry-run it prints what the
// apply would change instead, and changes nothing. An inventory that breaks a rule of its fields,
// whose routes clash, or whose LANs would take over this host's own network, is refused (dry
// run or not) before anything is written or run: wg0 would silently route a member's LAN
// elsewhere, run what a field smuggled in, or cut the hub off its uplink.
base::Status runApply(Command& cmd, const std::vector<std::string>&) {
  if (!dryRun && ChosenFormat() != Format::kTable) {
    return base::Fail(fmt::format("--output {} needs --dry-run", FormatName(ChosenFormat())));
  }
  std::optional<TakenApplyRequest> request;
  if (!dryRun) request.emplace(getMeshPath());
  auto pair = PairApply::Begin(getMeshPath());
  if (!pair) return base::Fail(pair.error());
  auto m = LoadMesh(getMeshPath());
  if (!m) return base::Fail(m.error());
  if (auto s = wireguard::CheckApply(*m); !s) return s;
  auto conf = config::GenerateHubWithKey(*m);
  if (!conf) return base::Fail(conf.error());
  if (dryRun) {
    auto plan = wireguard::PlanApply(*m, *conf);
    if (!plan) return base::Fail(plan.error());
    fmt::print("{}", ChosenFormat() == Format::kJson ? PlanJSON(*plan) : PlanText(*plan));
    return {};
  }
  auto applied = pair->Apply(*conf);
  if (!applied) return base::Fail(applied.error());
  request->Answered();
  ReportApplied(cmd, *applied, "Hub config applied successfully.");
  return {};
}

Command applyCommand(std::string use, std::string short_desc) {
  return {.use = std::move(use),
          .short_desc = std::move(short_desc),
          .run = runApply,
          .flags = {{.name = "dry-run",
                     .help = "print what the apply would change, and change nothing",
                     .target = &dryRun},
                    OutputFlag({Format::kTable, Format::kJson}, "output format of --dry-run")}};
}

}  // namespace

Command applyCmd = applyCommand("apply", "Generate wg0.conf and apply (alias for hub apply)");
Command hubApplyCmd = applyCommand("apply", "Generate wg0.conf from mesh.yaml and apply");

}  // namespace corvane::cli
