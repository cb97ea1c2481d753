// The stand-in's identity of the current process: every process runs as the
// host user, whose SID is derived from the machine and the host uid.
#pragma once

#include <vector>

#include "win32/security.h"
#include "win32/standin/process_registry.h"

namespace quillmere::win32::standin {

// S-1-5-21-<a>-<b>-<c>-<relative_id>: a SID of the machine's own accounts.
SecurityBuffer machine_account_sid(DWORD relative_id);
// The relative id of the current user's SID.
DWORD current_user_relative_id();
// S-1-5-21-<a>-<b>-<c>-<1000 + uid>: a, b and c come from a digest of the
// machine root, so every process of one machine agrees on them.
SecurityBuffer current_user_sid();
// The machine's "None" group, S-1-5-21-<a>-<b>-<c>-513: the primary group.
SecurityBuffer current_primary_group_sid();
// The SIDs an access check matches for the current token: the user, the
// primary group, Everyone, Local, Interactive, Authenticated Users, Users,
// and Administrators while elevated.
// Kept by the calling thread until its next call.
const std::vector<SecurityBuffer>& current_token_sids();
// A process started elevated by the layer ("runas") is elevated; any other
// is elevated when the host user is root unless
// "<machine root>/token-elevation" says "elevated" or "limited".
bool current_token_elevated();
bool process_token_elevated(const ProcessIdentity& process);

}  // namespace quillmere::win32::standin
