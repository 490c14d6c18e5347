// The top-level commands. `apply` and `status` get their handlers from the hub commands when
// the tree is assembled.
#include "cli/common.h"

#include <fmt/format.h>

#include "cli/root.h"
#include "keygen/keygen.h"

namespace corvane::cli {
namespace {

base::Status runKeygen(Command&, const std::vector<std::string>&) {
  auto pair = keygen::Generate();
  if (!pair) return base::Fail(pair.error());
  fmt::print("Private key: {}\nPublic key:  {}\n", pair->private_key, pair->public_key);
  return {};
}

base::Status runVersion(Command&, const std::vector<std::string>&) {
  fmt::print("corvane {}\n", version);
  return {};
}

}  // namespace

Command applyCmd{.use = "apply", .short_desc = "Generate wg0.conf and apply (alias for hub apply)"};
Command statusCmd{.use = "status", .short_desc = "Show all peers (alias for hub status)"};
Command exportCmd{
    .use = "export", .short_desc = "Print full wg0.conf to stdout", .run = notAvailableYet};
Command keygenCmd{
    .use = "keygen", .short_desc = "Generate and print a new WireGuard keypair", .run = runKeygen};
Command versionCmd{.use = "version", .short_desc = "Print Corvane version", .run = runVersion};
Command updateCmd{
    .use = "update", .short_desc = "Update Corvane to the latest release", .run = notAvailableYet};
Command checkUpdateCmd{.use = "check-update",
                       .short_desc = "Check if a new version is available",
                       .run = notAvailableYet};

}  // namespace corvane::cli
