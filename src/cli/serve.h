// The serve command: the self-registration API server.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

extern std::string serveListen;   // --listen
extern std::string serveToken;    // --token
extern bool serveAutoApply;       // --auto-apply
extern std::string serveTlsCert;  // --tls-cert
extern std::string serveTlsKey;   // --tls-key

extern Command serveCmd;

}  // namespace corvane::cli
