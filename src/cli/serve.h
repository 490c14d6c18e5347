// The serve command: the self-registration API server.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

extern std::string serveListen;  // --listen
extern std::string serveToken;   // --token
extern bool serveAutoApply;      // --auto-apply

extern Command serveCmd;

}  // namespace corvane::cli
