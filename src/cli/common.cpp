// The top-level commands. `apply` and `status` get their handlers from the hub commands when
// the tree is assembled; `update` and `check-update` drive the updater.
#include "cli/common.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "cli/root.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/mesh.h"
#include "mesh/routes.h"
#include "updater/updater.h"

namespace corvane::cli {
namespace {

base::Status runKeygen(Command&, const std::vector<std::string>&) {
  auto pair = keygen::Generate();
  if (!pair) return base::Fail(pair.error());
  fmt::print("Private key: {}\nPublic key:  {}\n", pair->private_key, pair->public_key);
  return {};
}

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

base::Status runVersion(Command&, const std::vector<std::string>&) {
  fmt::print("corvane {}\n", version);
  return {};
}

base::Status runCheckUpdate(Command&, const std::vector<std::string>&) {
  updater::Updater u = updater::NewUpdater(version);
  auto info = u.CheckForUpdate();
  if (!info) return base::Fail(info.error());
  if (info->available) {
    fmt::print("Update available: {} -> {}\nRun 'corvane update' to install.\n",
               info->current_version, info->latest_version);
  } else {
    fmt::print("Already up to date: {}\n", info->current_version);
  }
  return {};
}

base::Status runUpdate(Command&, const std::vector<std::string>&) {
  updater::Updater u = updater::NewUpdater(version);
  fmt::print("Checking for updates...\n");
  std::fflush(stdout);
  auto info = u.CheckForUpdate();
  if (!info) {
    fmt::print(stderr, "Failed to check for updates: {}\n\nManual download: {}/\n",
               info.error().Message(), u.ReleaseBaseURL());
    return base::Fail(info.error());
  }
  fmt::print("Current version: {}\nLatest version:  {}\n", info->current_version,
             info->latest_version);
  if (!info->available) {
    fmt::print("\nAlready running the latest version!\n");
    return {};
  }
  fmt::print("\nA new version is available!\n\nUpdate now? (yes/no): ");
  std::fflush(stdout);
  const std::string answer = readAnswer(stdin);
  if (answer == "yes" || answer == "y") {
    fmt::print("\n");
    std::fflush(stdout);
    return u.PerformUpdate();
  }
  fmt::print("Update cancelled.\n");
  return {};
}

}  // namespace

std::string readAnswer(std::FILE* in) {
  constexpr std::string_view kBlank = " \t\r\v\f";
  std::string word;
  bool ended = false;  // the first word is complete; the rest of the line is only consumed
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    if (ended) continue;
    if (kBlank.find(static_cast<char>(c)) != std::string_view::npos) {
      ended = !word.empty();
      continue;
    }
    // No answer that counts is longer than three letters; a longer word stays a non-answer.
    if (word.size() <= 3) word.push_back(static_cast<char>(c));
  }
  return word;
}

Command applyCmd{.use = "apply", .short_desc = "Generate wg0.conf and apply (alias for hub apply)"};
Command statusCmd{.use = "status", .short_desc = "Show all peers (alias for hub status)"};
Command exportCmd{.use = "export", .short_desc = "Print full wg0.conf to stdout", .run = runExport};
Command keygenCmd{
    .use = "keygen", .short_desc = "Generate and print a new WireGuard keypair", .run = runKeygen};
Command versionCmd{.use = "version", .short_desc = "Print Corvane version", .run = runVersion};
Command updateCmd{
    .use = "update", .short_desc = "Update Corvane to the latest release", .run = runUpdate};
Command checkUpdateCmd{.use = "check-update",
                       .short_desc = "Check if a new version is available",
                       .run = runCheckUpdate};

}  // namespace corvane::cli
