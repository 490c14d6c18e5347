// The serve command: resolves the token and the files, loads the TLS certificate when one is
// given, announces itself and runs the API over HTTP or HTTPS.
#include "cli/serve.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "api/handlers.h"
#include "api/server.h"
#include "base/log.h"
#include "cli/root.h"

namespace corvane::cli {

namespace {

std::string serveListen = ":8080";
std::string serveToken;
bool serveAutoApply = false;
std::string serveTlsCert;
std::string serveTlsKey;

base::Status runServe(Command&, const std::vector<std::string>&) {
  if (serveTlsCert.empty() != serveTlsKey.empty()) {
    return base::Fail("--tls-cert and --tls-key must be given together");
  }
  std::string token = serveToken;
  if (token.empty()) {
    const char* env = std::getenv("CORVANE_API_TOKEN");
    if (env != nullptr) token = env;
  }
  if (token.empty()) {
    return base::Fail("API token required: use --token flag or CORVANE_API_TOKEN env var");
  }
  const std::string mesh_path = getMeshPath();
  const std::string requests_path = getRequestsPath();
  // Only a missing inventory stops the start; the API reads it afresh for every request.
  struct stat st {};
  if (::stat(mesh_path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(
        fmt::format("mesh file not found: {} (run 'corvane hub init' first)", mesh_path));
  }
  api::Server server(mesh_path, requests_path, std::move(token), serveAutoApply);
  const api::Router router = server.Handler();
  api::HttpServer http(router);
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
              {.name = "auto-apply",
               .help = "auto-apply hub WireGuard config after approvals",
               .target = &serveAutoApply},
              {.name = "tls-cert",
               .help = "serve HTTPS with this PEM certificate chain (needs --tls-key)",
               .target = &serveTlsCert},
              {.name = "tls-key",
               .help = "PEM private key of the --tls-cert certificate",
               .target = &serveTlsKey}},
};

}  // namespace corvane::cli
