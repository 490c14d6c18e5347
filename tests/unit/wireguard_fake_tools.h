// The WireGuard tools faked for the wireguard tests: answers by command line, every run kept.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

// A fake set of tools: answers by the command line, records every run.
struct FakeTools {
  // Command line ("program arg ...") to its captured output; a missing entry fails with
  // "exit status 1".
  std::map<std::string, std::string> answers;
  std::vector<base::ProcessRequest> runs;

  static std::string Line(const base::ProcessRequest& r) {
    std::string line = r.program;
    for (const std::string& a : r.args) line += " " + a;
    return line;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(Line(r));
    return out;
  }
  ToolRunner Runner() {
    return [this](const base::ProcessRequest& r) -> base::Result<base::ProcessOutput> {
      runs.push_back(r);
      auto it = answers.find(Line(r));
      if (it == answers.end()) return base::Fail("exit status 1");
      return base::ProcessOutput{.out = it->second, .err = ""};
    };
  }
};

}  // namespace corvane::wireguard
