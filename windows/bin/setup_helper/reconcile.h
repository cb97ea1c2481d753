// The work of one run of the setup program, step by step, each step's
// progress line written before it; the first failure ends the run.
#pragma once

#include "windows/bin/setup_helper/protocol.h"

namespace quillmere::windows {

// Both operations first prove elevation and the request boundary; install
// then prepares the protected state directory. The owner binding waits for
// the filtering-platform step (a rebind removes the old directory's
// filters); it, the capability state and the firewall and filtering-platform
// steps are not called from here yet, so the account, rights, credential, runner
// and marker steps are not called from here either: a run that gets that
// far fails (stage request, invalid_protocol_version) rather than report an
// installation it did not make.
Result<void, SetupFailure> reconcile_setup(const SetupRequest& request, ProgressSink progress);

}  // namespace quillmere::windows
