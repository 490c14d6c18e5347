// `help [command]`: the help of the command that the words name, as `--help` on it prints it; the
// root's usage after "Unknown help topic" for words that name none.
#include "cli/help.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace corvane::cli {
namespace {

void runHelp(Command& root, const std::vector<std::string>& words) {
  Command* cmd = &root;
  for (const std::string& w : words) {
    Command* child = cmd->Child(w);
    if (child == nullptr) {
      if (cmd->Runnable()) break;  // the rest are the command's arguments
      fmt::print("Unknown help topic {}\n{}", base::Quote(fmt::format("{}", fmt::join(words, " "))),
                 root.UsageString());
      return;
    }
    cmd = child;
  }
  fmt::print("{}", cmd->HelpString());
}

}  // namespace

void AttachHelp(Command& root) {
  root.Adopt({.use = "help [command]",
              .short_desc = "Help about any command",
              .run = [&root](Command&, const std::vector<std::string>& words) -> base::Status {
                runHelp(root, words);
                return {};
              }});
}

}  // namespace corvane::cli
