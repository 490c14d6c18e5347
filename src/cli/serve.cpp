// The serve command.
#include "cli/serve.h"

#include "cli/root.h"

namespace corvane::cli {

std::string serveListen = ":8080";
std::string serveToken;
bool serveAutoApply = false;

Command serveCmd{
    .use = "serve",
    .short_desc = "Start the self-registration API server",
    .run = notAvailableYet,
    .flags = {{.name = "listen",
               .help = "listen address (e.g. :8080, 127.0.0.1:8080)",
               .target = &serveListen},
              {.name = "token",
               .help = "API bearer token (required, or set CORVANE_API_TOKEN)",
               .target = &serveToken},
              {.name = "auto-apply",
               .help = "auto-apply hub WireGuard config after approvals",
               .target = &serveAutoApply}},
};

}  // namespace corvane::cli
