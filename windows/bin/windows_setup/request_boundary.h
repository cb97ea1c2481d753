// What the elevated setup program proves before it touches anything: that
// its own token is elevated, and that the request it was handed (written by
// the unelevated caller) names its owner, state directory and proxy ports in
// a safe shape.
//
//   QM_RETURN_IF_ERROR(verify_elevated_token());
//   QM_RETURN_IF_ERROR(enable_restore_privilege());
//   QM_RETURN_IF_ERROR(validate_request_boundary(request));
#pragma once

#include <string_view>

#include "windows/bin/windows_setup/protected_state.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

// elevation / not_elevated unless the process token reports elevation.
SetupStep<void> verify_elevated_token();

// Enables SeRestorePrivilege on the process token, which an elevated
// administrator's token holds disabled. Every owned object of the
// installation names the installing user as its owner, and a standard user
// elevated with an administrator's credentials runs this program as that
// administrator: Windows then refuses such an owner (ERROR_INVALID_OWNER)
// unless the privilege is enabled. elevation / not_elevated when it cannot.
SetupStep<void> enable_restore_privilege();

// A SID text of the NT authority ("S-1-5-...") in exactly the form Windows
// writes it back: the owner text goes into every descriptor the program
// writes, so a text that parses differently from how it reads (leading
// zeros, hexadecimal parts, SDDL syntax) is refused.
bool is_canonical_owner_sid(std::string_view sid);

// The owner SID, then the state directory (absolute, no `..`, no NUL), then
// the proxy ports (two distinct non-zero values once repeats are dropped);
// the first failure, with stage request.
SetupStep<void> validate_request_boundary(const SetupRequest& request);

}  // namespace quillmere::windows::setup_program
