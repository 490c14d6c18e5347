// The default tool runner: a real child process.
#include "wireguard/tool.h"

namespace corvane::wireguard {

ToolRunner runTool = base::RunProcess;

}  // namespace corvane::wireguard
