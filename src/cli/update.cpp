// `update` and `check-update`: both ask the updater about the latest release; `update` installs
// it once the operator says yes.
#include "cli/update.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/root.h"
#include "cli/update_internal.h"
#include "updater/updater.h"

namespace corvane::cli {
namespace {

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

Command updateCmd{
    .use = "update", .short_desc = "Update Corvane to the latest release", .run = runUpdate};
Command checkUpdateCmd{.use = "check-update",
                       .short_desc = "Check if a new version is available",
                       .run = runCheckUpdate};

}  // namespace corvane::cli
