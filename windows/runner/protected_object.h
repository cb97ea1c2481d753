// The suspended runner's process and primary thread get a protected
// descriptor that admits only SYSTEM, Administrators and the installation's
// owner (never the sandbox account), proven by comparing the descriptor's
// text read back from the object with the one asked for.
#pragma once

#include <string>
#include <string_view>

#include "win32/file.h"
#include "win32/security.h"
#include "windows/runner/launch_error.h"

namespace quillmere::windows::runner {

inline constexpr std::string_view kRunnerProcessLabel = "runner process";
inline constexpr std::string_view kRunnerThreadLabel = "runner primary thread";

// The handle needs WRITE_DAC, WRITE_OWNER and READ_CONTROL. When the
// read-back or the comparison fails the descriptor stays applied; the caller
// tears the runner down.
RunnerLaunchResult<void> protect_runner_object(const win32::Handle& object,
                                               std::string_view owner_sid, std::string_view label);

// The owner and DACL as SDDL text, taken from the local block Windows hands
// out only when its size says the text is whole (else Windows error 13).
RunnerLaunchResult<std::u16string> security_descriptor_string(win32::SecurityView descriptor);

}  // namespace quillmere::windows::runner
