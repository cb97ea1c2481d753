// What the elevated setup program proves before it touches anything: that
// its own token is elevated, and that the request it was handed (written by
// the unelevated caller) names its owner, state directory and proxy ports in
// a safe shape.
//
//   QM_RETURN_IF_ERROR(verify_elevated_token());
//   QM_RETURN_IF_ERROR(validate_request_boundary(request));
#pragma once

#include <string_view>

#include "windows/bin/setup_helper/protected_state.h"
#include "windows/setup/request.h"

namespace quillmere::windows {

// elevation / not_elevated unless the process token reports elevation.
SetupStep<void> verify_elevated_token();

// A SID text of the NT authority ("S-1-5-...") in exactly the form Windows
// writes it back: the owner text goes into every descriptor the program
// writes, so a text that parses differently from how it reads (leading
// zeros, hexadecimal parts, SDDL syntax) is refused.
bool is_canonical_owner_sid(std::string_view sid);

// The owner SID, then the state directory (absolute, no `..`, no NUL), then
// the proxy ports (two distinct non-zero values once repeats are dropped);
// the first failure, with stage request.
SetupStep<void> validate_request_boundary(const SetupRequest& request);

}  // namespace quillmere::windows
