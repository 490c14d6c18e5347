// `export`: the hub configuration with its private key, as `apply` would write it.
#include "cli/export.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "cli/root.h"
#include "config/generate.h"
#include "mesh/mesh.h"
#include "mesh/routes.h"

namespace corvane::cli {
namespace {

// Prints the hub configuration with the real key when the key file is readable, with the
// placeholder otherwise; once the inventory has loaded only writing the text can fail. Each problem
// of the members' routes, which `apply` would refuse, is a warning line on the standard error.
base::Status runExport(Command&, const std::vector<std::string>&) {
  auto m = mesh::Load(getMeshPath());
  if (!m) return base::Fail(m.error());
  auto text = config::GenerateHubWithKey(*m);
  const std::string conf = text ? std::move(*text) : config::GenerateHub(*m);
  // Written as it is, not copied through a format buffer first, and flushed before the
  // warnings so that they follow it.
  if (std::fwrite(conf.data(), 1, conf.size(), stdout) != conf.size() || std::fflush(stdout) != 0) {
    return base::Fail(base::SystemError("writing standard output", errno));
  }
  for (const mesh::RouteProblem& p : mesh::CheckRoutes(*m)) {
    fmt::print(stderr, "Warning: {}\n", mesh::Describe(p));
  }
  return {};
}

}  // namespace

Command exportCmd{.use = "export", .short_desc = "Print full wg0.conf to stdout", .run = runExport};

}  // namespace corvane::cli
