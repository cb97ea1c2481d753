// The status read: is this user's installation present, current and
// intact? Missing and stale are told from the marker alone; a current marker
// is Ready only after the sandbox accounts and every installed object were
// read back against it. Nothing is cached, written or repaired.
//
//   QM_ASSIGN_OR_RETURN(SetupStatus status, read_windows_setup_status(options));
//   status.name();  // "missing", "stale" or "ready"
#pragma once

#include <string_view>

#include "base/result.h"
#include "windows/contract/errors.h"
#include "windows/setup/installed_setup.h"
#include "windows/setup/options.h"

namespace quillmere::windows {

// Only the state directory root of the options matters here (and of the
// backend's options, windows/backend_options.h).
Result<SetupStatus, WindowsSetupError> read_windows_setup_status(
    const WindowsSetupOptions& options);

}  // namespace quillmere::windows
