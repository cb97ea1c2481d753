// The capability state as install and uninstall meet it: found, recovered
// from its backup or created at install (never rewritten otherwise), proven
// fully restored before uninstall, and the lock file deleted through the
// handle that pinned it. Every read and write of the state here runs under
// byte 0 of capabilities.lock, taken after byte 1, so that no backend
// construction of another process recovers or deletes the state's files
// meanwhile.
//
//   QM_ASSIGN_OR_RETURN(auto mutation, lock_capability_mutation(lock, SetupStage::CapabilityState,
//                                                               Code::CapabilityStateRead));
//   QM_ASSIGN_OR_RETURN(std::string fixed_sid, resolve_capability_state(request));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "win32/file.h"
#include "windows/bin/windows_setup/protected_state.h"
#include "windows/capability/lock.h"
#include "windows/capability/state_error.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

inline constexpr std::string_view kCapabilityStateName = "capabilities.json";
inline constexpr std::string_view kCapabilityBackupName = "capabilities.json.backup";
inline constexpr std::string_view kCapabilityNextName = "capabilities.json.next";
inline constexpr std::string_view kCapabilityLockName = "capabilities.lock";

// The state directory joined with `name`.
NativeString state_file_path(const SetupRequest& request, std::string_view name);

// Stage capability_state, no native code, the error's text; Random and
// Encode keep their codes, everything else is capability_state_decode.
SetupFailure capability_state_failure(const capability::CapabilityModelError& error);

// Whether the path names anything, its final link not followed.
SetupStep<bool> capability_path_exists(const NativeString& path);

// The protected open of an existing file of the state directory, a
// directory there refused; the error is the reason the path is unsafe.
Result<win32::Handle, std::string> open_protected_state_file(const NativeString& path,
                                                             std::uint32_t access,
                                                             std::uint32_t share);

// An existing file of the state directory, pinned, read access and sharing
// read, owner-only DACL checked.
SetupStep<win32::Handle> open_capability_state_file(std::string_view owner_sid,
                                                    const NativeString& path);

// Byte 0 through a duplicate of the lock file's handle, waiting as every
// mutation of the state does; a lock failure is `stage` / `code` with the
// lock error's text.
SetupStep<capability::CapabilityLockGuard> lock_capability_mutation(const win32::Handle& lock,
                                                                    SetupStage stage,
                                                                    SetupFailureCode code);

// Install's resolution: keep the state, recover it from the backup (read
// back after the move), or create it durably when neither exists and no
// marker does; a state with pending work is refused. Returns the state's
// namespace fixed SID, which the confinement's user conditions name.
SetupStep<std::string> resolve_capability_state(const SetupRequest& request);

// Uninstall's precondition: the state or its backup exists, decodes and
// holds no managed object, pipe grant, materialisation or journal.
SetupStep<void> check_uninstall_state(const SetupRequest& request);

// Marks the open lock file for deletion on its last close.
SetupStep<void> delete_pinned_lock_file(const win32::Handle& lock, const NativeString& path);

}  // namespace quillmere::windows::setup_program
