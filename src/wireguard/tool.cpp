// The default tool runner, a real child process, and what the package runs through it.
#include "wireguard/tool.h"

#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

ToolRunner runTool = base::RunProcess;

base::Result<std::string> Capture(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  auto run = runTool(base::ProcessRequest{program, args, std::nullopt, base::Output::kCapture});
  if (!run) return base::Fail(run.error());
  return std::move(run->out);
}

}  // namespace corvane::wireguard
