// The hub command group.
#include "cli/hub.h"

#include "cli/root.h"

namespace corvane::cli {

std::string hubHostname;

Command hubCmd{.use = "hub", .short_desc = "Hub management commands"};
Command hubInitCmd{
    .use = "init",
    .short_desc = "Generate hub keypair and create initial mesh.yaml",
    .run = notAvailableYet,
    .flags = {{.name = "hostname",
               .help = "DNS hostname for the hub endpoint (e.g. hub.example.com)",
               .target = &hubHostname}},
};
Command hubApplyCmd{.use = "apply",
                    .short_desc = "Generate wg0.conf from mesh.yaml and apply",
                    .run = notAvailableYet};
Command hubStatusCmd{.use = "status",
                     .short_desc = "Show all peers with handshake and transfer info",
                     .run = notAvailableYet};

}  // namespace corvane::cli
