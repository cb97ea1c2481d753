/*
 * Carries out verify, install and uninstall by combining an elevated run with a read of the setup
 * status. Install and uninstall both finish with a new status read, so a run that reports success
 * is not enough by itself. Uninstall first puts the filesystem ACLs back under a lock, while the
 * state directory that describes them still exists. The public forms only supply the real run and
 * restore to the `_with` forms.
 */
#include "windows/setup/operations.h"

#include "win32/constants.h"
#include "win32/file.h"
#include "windows/capability/state_error.h"
#include "windows/filesystem/restore.h"
#include "windows/setup/current_user.h"
#include "windows/setup/elevated_run.h"
#include "windows/setup/state_directory.h"
#include "windows/setup/status.h"

namespace quillmere::windows {

namespace {

using W = WindowsSetupErrorVariants;

// Fits the library's restore to ManagedAclRestore: the success value is dropped and the error
// wrapped as a ForeignError.
Result<void, ForeignError> restore_filesystem_acls(const capability::CapabilityStore& store) {
  if (auto restored = filesystem::restore_managed_acls(store); !restored)
    return Err(ForeignError(std::move(restored).error()));
  return {};
}

}  // namespace

Result<InstalledSetup, WindowsSetupError> install_windows_setup(
    const WindowsSetupOptions& options) {
  return install_windows_setup_with(options, run_elevated_setup_helper);
}

Result<void, WindowsSetupError> uninstall_windows_setup(const WindowsSetupOptions& options) {
  return uninstall_windows_setup_with(options, run_elevated_setup_helper, restore_filesystem_acls);
}

Result<InstalledSetup, WindowsSetupError> verify_windows_setup(const WindowsSetupOptions& options) {
  QM_ASSIGN_OR_RETURN(SetupStatus status, read_windows_setup_status(options));
  // The setup is moved out of its unique_ptr, as the local status is not used again.
  if (auto* ready = std::get_if<SetupStatus::Ready>(&status.value)) return std::move(*ready->setup);
  if (auto* missing = std::get_if<SetupStatus::Missing>(&status.value))
    return Err(WindowsSetupError(W::Missing{std::move(missing->marker_path)}));
  // Ready and Missing have returned above, so Stale is the one alternative left for the get.
  auto& stale = std::get<SetupStatus::Stale>(status.value);
  return std::visit(
      [](auto& reason) -> Result<InstalledSetup, WindowsSetupError> {
        using R = std::remove_cvref_t<decltype(reason)>;
        // Chosen at compile time because the reasons have different fields. The last branch takes
        // whatever is not named before it, so a new kind of reason needs its own branch or it is
        // reported as AccountIdentityMismatch.
        if constexpr (std::is_same_v<R, SetupStaleReason::VersionMismatch>) {
          return Err(WindowsSetupError(W::VersionMismatch{reason.expected, reason.actual}));
        } else if constexpr (std::is_same_v<R, SetupStaleReason::OwnerMismatch>) {
          return Err(WindowsSetupError(
              W::OwnerMismatch{std::move(reason.expected), std::move(reason.actual)}));
        } else {
          return Err(WindowsSetupError(W::AccountIdentityMismatch{}));
        }
      },
      stale.reason.value);
}

Result<InstalledSetup, WindowsSetupError> install_windows_setup_with(
    const WindowsSetupOptions& options, ElevatedSetupRun run) {
  // A failed run returns its own error here, and no status is read.
  QM_RETURN_IF_ERROR(run(options, SetupOperation::Install));
  // Read afresh: nothing of the run is taken on trust.
  return verify_windows_setup(options);
}

Result<void, WindowsSetupError> uninstall_windows_setup_with(const WindowsSetupOptions& options,
                                                             ElevatedSetupRun run,
                                                             ManagedAclRestore restore) {
  auto sid = current_user_sid();
  if (!sid) return Err(WindowsSetupError(W::CurrentUserSid{std::move(sid).error()}));
  QM_ASSIGN_OR_RETURN(NativeString state_directory, resolve_setup_state_directory(options, *sid));
  bool present = true;
  if (auto metadata = win32::GetFileAttributesExW(state_directory.to_utf16()); !metadata) {
    // Only the two not-found codes count as absence. Another error, such as access denied, is
    // reported as StateRead, so a directory that cannot be inspected is not taken for one already
    // removed.
    if (metadata.error() != ERROR_FILE_NOT_FOUND && metadata.error() != ERROR_PATH_NOT_FOUND)
      return Err(
          WindowsSetupError(W::StateRead{state_directory, IoError::windows(metadata.error())}));
    // Nothing was ever installed here: no lock, no program, no prompt.
    // Unless an uninstall stopped between removing the directory and
    // clearing the binding: then the program is run to clear it.
    if (!owner_binding_names(*sid, state_directory)) return {};
    // Without a directory there is no capability state to lock or restore from, so control goes
    // straight to the run.
    present = false;
  }
  if (present) {
    capability::CapabilityStore store(state_directory, *sid);
    // Taken before the restore and held until it ends, so that ACLs are not put back while a
    // launch holds the lock.
    auto exclusion = store.lock_uninstall_exclusion();
    if (!exclusion) {
      if (exclusion.error().kind == capability::CapabilityStateError::Kind::ActiveChildren)
        return Err(WindowsSetupError(W::ActiveSandboxes{}));
      return Err(WindowsSetupError(W::UninstallCoordination{ForeignError(exclusion.error())}));
    }
    // Returning before the run leaves the state directory in place, so the restore can be tried
    // again from it.
    if (auto restored = restore(store); !restored) {
      exclusion->release();
      return Err(WindowsSetupError(W::UninstallFilesystemCleanup{std::move(restored).error()}));
    }
    // Let go before the program starts: it takes byte 1 itself.
    exclusion->release();
  }
  QM_RETURN_IF_ERROR(run(options, SetupOperation::Uninstall));
  QM_ASSIGN_OR_RETURN(SetupStatus status, read_windows_setup_status(options));
  // Stale counts as failure just as Ready does, since both mean a marker is still present. The 0
  // is the exit code of a run that reported success.
  if (!std::holds_alternative<SetupStatus::Missing>(status.value))
    return Err(WindowsSetupError(W::HelperExitMismatch{0}));
  return {};
}

}  // namespace quillmere::windows
