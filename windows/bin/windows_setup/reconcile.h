// The work of one run of the setup program, step by step, each step's
// progress line written before it; the first failure ends the run and
// nothing done before it is undone.
//
// Install: the protected state directory, the owner claim, byte 1 of
// capabilities.lock (exclusive, one attempt), the capability state kept,
// recovered or created, then the helper resources, the stale marker removed,
// the accounts, staging, rights, credentials, firewall rules and filters,
// and the marker last. Uninstall: the claim, byte 1, the capability state
// proven restored, then what a runtime or a verification may hold open (bin,
// the marker, the credentials), only then rules, filters and accounts, the
// state files and the lock file deleted, the directories removed, the
// binding cleared; a state directory already gone leaves only the binding
// to clear.
#pragma once

#include "windows/bin/windows_setup/protocol.h"

namespace quillmere::windows::setup_program {

Result<void, SetupFailure> reconcile_setup(const SetupRequest& request, ProgressSink progress);

}  // namespace quillmere::windows::setup_program
