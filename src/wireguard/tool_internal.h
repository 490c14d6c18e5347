// The seam between the wireguard package and the outside tools: every child process of the
// package goes through `runTool`, which tests replace.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace corvane::wireguard {

// Runs one program as the request describes and waits for it.
using ToolRunner = std::function<base::Result<base::ProcessOutput>(const base::ProcessRequest&)>;

// base::RunProcess unless a test put a fake in its place.
extern ToolRunner runTool;

// Runs args[0] with the rest as arguments through runTool and returns its standard output.
base::Result<std::string> Capture(std::vector<std::string> args);

}  // namespace corvane::wireguard
