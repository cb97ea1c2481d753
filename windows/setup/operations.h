// The setup operations behind WindowsSetup: verify demands a Ready status;
// install runs the elevated setup program and then demands a verified
// installation read afresh; uninstall restores every managed filesystem ACL
// under the uninstall exclusion (byte 1 of capabilities.lock), lets it go,
// runs the setup program's uninstall and demands a Missing status.
//
//   QM_ASSIGN_OR_RETURN(InstalledSetup installed, verify_windows_setup(options));
//
// The `_with` forms take the elevated run and the ACL restore as given, so
// that each operation's own order, locks and mapping of errors are tested
// apart from the program.
#pragma once

#include "base/foreign_error.h"
#include "base/function_ref.h"
#include "base/result.h"
#include "windows/capability/lock.h"
#include "windows/contract/errors.h"
#include "windows/setup/installed_setup.h"
#include "windows/setup/options.h"
#include "windows/setup/request.h"

namespace quillmere::windows {

// The elevated run of the setup program for one operation.
using ElevatedSetupRun =
    FunctionRef<Result<void, WindowsSetupError>(const WindowsSetupOptions&, SetupOperation)>;
// The restore of every managed ACL object of the store's capability state,
// its error kept as the cause.
using ManagedAclRestore =
    FunctionRef<Result<void, ForeignError>(const capability::CapabilityStore&)>;

// Ready gives the verified installation; Missing and Stale become Missing,
// VersionMismatch, OwnerMismatch and AccountIdentityMismatch.
Result<InstalledSetup, WindowsSetupError> verify_windows_setup(const WindowsSetupOptions& options);

// With the library's elevated run and the filesystem ACL restore.
Result<InstalledSetup, WindowsSetupError> install_windows_setup(const WindowsSetupOptions& options);
Result<void, WindowsSetupError> uninstall_windows_setup(const WindowsSetupOptions& options);

// The run's error, or the verification's.
Result<InstalledSetup, WindowsSetupError> install_windows_setup_with(
    const WindowsSetupOptions& options, ElevatedSetupRun run);

// Success at once when the state directory does not exist. ActiveSandboxes
// while a launch holds byte 1; UninstallCoordination for any other lock
// failure; UninstallFilesystemCleanup when the restore fails (the program
// is then not started); HelperExitMismatch (exit code 0) when the marker is
// still there after the run.
Result<void, WindowsSetupError> uninstall_windows_setup_with(const WindowsSetupOptions& options,
                                                             ElevatedSetupRun run,
                                                             ManagedAclRestore restore);

}  // namespace quillmere::windows
