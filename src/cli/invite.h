// The invite command group: one-time invitations for members to register themselves.
#pragma once

#include <string>

#include "cli/command.h"

namespace corvane::cli {

extern std::string inviteExpires;  // --expires of the three invite commands
extern std::string inviteAPIURL;   // --api-url of the three invite commands
extern bool inviteListAll;         // --all of `invite list`

extern Command inviteCmd, inviteVenueCmd, inviteQuennetCmd, inviteBrimletCmd, inviteListCmd,
    inviteRevokeCmd;

}  // namespace corvane::cli
