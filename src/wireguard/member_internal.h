// The test hook of a member's tunnel: where its configuration files are kept.
#pragma once

#include <string>

namespace corvane::wireguard {

// The directory of MemberConfPath, /etc/wireguard; tests point it at a scratch directory.
extern std::string memberConfDir;

}  // namespace corvane::wireguard
