// `version`: the version the entry point copied in.
#include "cli/version.h"

#include <fmt/format.h>

#include "cli/root.h"

namespace corvane::cli {
namespace {

base::Status runVersion(Command&, const std::vector<std::string>&) {
  fmt::print("corvane {}\n", version);
  return {};
}

}  // namespace

Command versionCmd{.use = "version", .short_desc = "Print Corvane version", .run = runVersion};

}  // namespace corvane::cli
