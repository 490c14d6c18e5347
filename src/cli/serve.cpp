// The serve command: resolves the token and the files, loads the TLS certificate when one is
// given, announces itself (and warns of settings to change) and runs the API over HTTP or HTTPS.
#include "cli/serve.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "api/handlers.h"
#include "api/server.h"
#include "base/cidr.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/root.h"

namespace corvane::cli {

namespace {

std::string serveListen = ":8080";
std::string serveToken;
std::string serveTokenFile;
bool serveAutoApply = false;
std::string serveTlsCert;
std::string serveTlsKey;
std::vector<std::string> serveTrustedProxies;  // repeatable
std::string servePendingTTL = "7d";
std::string servePendingPerNetwork = "20";

using base::Fail;
using base::Result;

// The settings beyond the token and the files, read from their flags.
struct Settings {
  api::ServerOptions options;
  std::vector<base::Prefix> trusted_proxies;
};

Result<Settings> readSettings() {
  Settings s;
  const std::optional<int64_t> ttl = base::ParseDuration(servePendingTTL);
  if (!ttl || *ttl == 0) {
    return Fail(fmt::format(
        "invalid --pending-ttl {}: use a whole number of minutes, hours or days, such as 7d",
        base::Quote(servePendingTTL)));
  }
  s.options.pending_ttl = *ttl;
  const std::string& n = servePendingPerNetwork;
  size_t per_network = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), per_network);
  if (n.empty() || ec != std::errc() || end != n.data() + n.size() || per_network == 0 ||
      per_network > api::kMaxPendingRequests) {
    return Fail(fmt::format("invalid --pending-per-network {}: use a whole number from 1 to {}",
                            base::Quote(n), api::kMaxPendingRequests));
  }
  s.options.pending_per_network = per_network;
  for (const std::string& proxy : serveTrustedProxies) {
    const std::optional<base::Prefix> range = base::ParseAddressOrPrefix(proxy);
    if (!range) {
      return Fail(fmt::format("invalid --trusted-proxy {}: not an IP address or CIDR range",
                              base::Quote(proxy)));
    }
    if (base::HasHostBits(*range)) {
      return Fail(fmt::format("invalid --trusted-proxy {}: host bits set; did you mean {}?",
                              base::Quote(proxy), base::FormatPrefix(base::Masked(*range))));
    }
    s.trusted_proxies.push_back(*range);
  }
  return s;
}

// The API token of a --token-file: its one line, without the line feed.
Result<std::string> readTokenFile(const std::string& path) {
  auto text = base::ReadOwnerOnly(path, 4097);
  if (!text) return Fail(base::Wrap("reading token file", text.error()));
  std::string_view token = *text;
  if (token.ends_with('\n')) token.remove_suffix(1);
  if (token.ends_with('\r')) token.remove_suffix(1);
  if (text->size() > 4096 || token.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(fmt::format("token file {} must hold the token alone, on one line", path));
  }
  if (token.empty()) return Fail(fmt::format("token file {} is empty", path));
  return std::string(token);
}

// The token: --token, else the --token-file, else CORVANE_API_TOKEN.
Result<std::string> resolveToken() {
  if (!serveToken.empty() && !serveTokenFile.empty()) {
    return Fail("--token and --token-file cannot be used together");
  }
  if (!serveToken.empty()) return serveToken;
  if (!serveTokenFile.empty()) return readTokenFile(serveTokenFile);
  const char* env = std::getenv("CORVANE_API_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(env);
  return Fail("API token required: use --token flag or CORVANE_API_TOKEN env var");
}

// The shortest API token taken without a warning.
constexpr size_t kMinTokenSize = 16;

// The state of a systemd unit as `systemctl is-active` names it ("active", "inactive",
// "failed", ...), or "" where no systemd runs or it cannot tell.
std::string unitState(const std::string& unit) {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  base::ProcessOutput out;
  // A unit that is not active makes it exit non-zero, having said its state all the same.
  (void)base::RunProcessInto({"systemctl", {"is-active", unit}, std::nullopt}, out);
  return std::string(base::TrimSpace(out.out));
}

// What the start-up warns of: settings that work, but not as safely or as fully as the
// operator may think, and should change. One line each, after the start-up lines.
std::vector<std::string> startupWarnings(const std::string& token) {
  std::vector<std::string> warnings;
  if (!serveToken.empty()) {
    warnings.push_back(
        "warning: --token puts the API token where every local user can read it (ps, "
        "/proc); use CORVANE_API_TOKEN or --token-file FILE instead");
  }
  if (token.size() < kMinTokenSize) {
    warnings.push_back(fmt::format(
        "warning: the API token is shorter than {} characters, short enough for anyone who "
        "reaches the API to guess: use {} or more random characters",
        kMinTokenSize, kMinTokenSize));
  }
  if (serveAutoApply) {
    const std::string state = unitState("corvane-apply.path");
    if (!state.empty() && state != "active") {
      warnings.push_back(fmt::format(
          "warning: --auto-apply, but corvane-apply.path is {}: members taken in by invitation "
          "reach wg0 only with the next \"corvane apply\" (systemctl enable --now "
          "corvane-apply.path)",
          state));
    }
  }
  return warnings;
}

base::Status runServe(Command&, const std::vector<std::string>&) {
  if (serveTlsCert.empty() != serveTlsKey.empty()) {
    return Fail("--tls-cert and --tls-key must be given together");
  }
  auto settings = readSettings();
  if (!settings) return Fail(settings.error());
  auto token = resolveToken();
  if (!token) return Fail(token.error());
  const std::string mesh_path = getMeshPath();
  const std::string requests_path = getRequestsPath();
  // Only a missing inventory stops the start; the API reads it afresh for every request.
  struct stat st {};
  if (::stat(mesh_path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(fmt::format("mesh file not found: {} (run 'corvane hub init' first)", mesh_path));
  }
  // Every request would be refused the files of a directory that others may change.
  if (auto s = base::CheckPrivateDir(base::DirName(mesh_path)); !s) return s;
  const std::vector<std::string> warnings = startupWarnings(*token);
  api::Server server(mesh_path, requests_path, std::move(*token), serveAutoApply,
                     settings->options);
  const api::Router router = server.Handler();
  api::HttpServer http(router);
  http.TrustProxies(settings->trusted_proxies);
  // Pending requests expire within a minute of their time, whether or not anyone registers.
  http.Every(std::chrono::minutes(1), [&server] { server.ExpirePending(); });
  // A bad certificate or key stops the start before anything listens.
  const bool tls = !serveTlsCert.empty();
  if (tls) {
    if (auto s = http.UseTls(serveTlsCert, serveTlsKey); !s) return s;
  }
  base::Logf("Corvane API server starting on {}", serveListen);
  base::Logf("Mesh file: {}", server.MeshPath());
  base::Logf("Requests file: {}", server.RequestsPath());
  if (tls) base::Logf("TLS: certificate {}", serveTlsCert);
  if (server.AutoApply()) base::Logf("Auto-apply: enabled");
  if (!serveTrustedProxies.empty()) {
    base::Logf("Trusted proxies: {}", base::JoinComma(serveTrustedProxies));
  }
  for (const std::string& warning : warnings) base::LogLine(warning);
  if (auto s = http.Listen(serveListen); !s) return s;
  return http.Serve();
}

}  // namespace

Command serveCmd{
    .use = "serve",
    .short_desc = "Start the self-registration API server",
    .run = runServe,
    .flags = {{.name = "listen",
               .help = "listen address (e.g. :8080, 127.0.0.1:8080)",
               .target = &serveListen},
              {.name = "token",
               .help = "API bearer token (required, or set CORVANE_API_TOKEN)",
               .target = &serveToken},
              {.name = "token-file",
               .help = "read the API bearer token from this owner-only file",
               .target = &serveTokenFile},
              {.name = "auto-apply",
               .help = "auto-apply hub WireGuard config after approvals",
               .target = &serveAutoApply},
              {.name = "tls-cert",
               .help = "serve HTTPS with this PEM certificate chain (needs --tls-key)",
               .target = &serveTlsCert},
              {.name = "tls-key",
               .help = "PEM private key of the --tls-cert certificate",
               .target = &serveTlsKey},
              {.name = "trusted-proxy",
               .help = "take the client's address from X-Forwarded-For on connections from this "
                       "address or range (repeatable)",
               .target = &serveTrustedProxies},
              {.name = "pending-ttl",
               .help = "expire pending requests after this long (e.g. 7d, 36h)",
               .target = &servePendingTTL},
              {.name = "pending-per-network",
               .help = "pending requests allowed from one /24 or /64",
               .target = &servePendingPerNetwork}},
};

}  // namespace corvane::cli
