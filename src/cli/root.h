// The root of the command tree, the global --mesh setting and the inventory path rule.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

// The program's version, copied in by the entry point before the tree runs.
extern std::string version;
// The value of --mesh, empty when not given.
extern std::string meshFile;

extern Command rootCmd;

// The inventory path: --mesh, else $CORVANE_MESH, else ~/.corvane/mesh.yaml. Ends the process
// with status 1 when the home directory is needed and unknown.
std::string getMeshPath();

// The handler of a command this build does not have yet: it fails, naming the command.
base::Status notAvailableYet(Command& cmd, const std::vector<std::string>& args);

// Runs the command tree on the process arguments; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace corvane::cli
