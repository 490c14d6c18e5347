// `export`: the hub configuration with its private key, as `apply` would write it.
#include "cli/export.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/root.h"
#include "config/generate.h"
#include "mesh/mesh.h"
#include "mesh/rules.h"

namespace corvane::cli {
namespace {

// Prints the hub configuration with the real key when the key file is readable, with the
// placeholder otherwise. A field that breaks its rules is refused, since the text would carry
// it; each problem across members (routes that clash, a key held twice), which `apply` would
// refuse, is a warning line on the standard error.
base::Status runExport(Command&, const std::vector<std::string>&) {
  auto m = LoadMesh(getMeshPath());
  if (!m) return base::Fail(m.error());
  if (auto s = mesh::Refusal(mesh::FieldProblems(*m)); !s) return s;
  auto text = config::GenerateHubWithKey(*m);
  const std::string conf = text ? std::move(*text) : config::GenerateHub(*m);
  // Flushed before the warnings, so that they follow it.
  if (auto s = WriteStdout(conf); !s) return s;
  for (const mesh::Problem& p : mesh::SharedProblems(*m)) {
    fmt::print(stderr, "Warning: {}\n", mesh::Describe(p));
  }
  return {};
}

}  // namespace

Command exportCmd{.use = "export", .short_desc = "Print full wg0.conf to stdout", .run = runExport};

}  // namespace corvane::cli
