// The invite command group: one-time invitations for members to register themselves.
#pragma once

#include "cli/command.h"

namespace corvane::cli {

extern Command inviteCmd, inviteVenueCmd, inviteQuennetCmd, inviteBrimletCmd, inviteListCmd,
    inviteRevokeCmd;

}  // namespace corvane::cli
