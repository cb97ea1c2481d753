// One prepared launch turned into an authenticated command runner: running
// as the chosen sandbox account, connected on both runner pipes, told which
// process is its parent, and wrapped with the launch's job into its
// boundary. Until the last step succeeds a guard ends the suspended runner,
// so a failed launch leaves no process or handle of its own behind.
//
//   QM_ASSIGN_OR_RETURN(RunnerLaunch launch,
//                       launch_runner(installed_runner, installed_setup, working_directory,
//                                     online));
//   // launch.request / launch.response go to the session; launch.boundary ends it all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/native_string.h"
#include "win32/file.h"
#include "windows/contract/errors.h"
#include "windows/runner/boundary.h"
#include "windows/runner/desktop_access.h"
#include "windows/runner/launch_error.h"
#include "windows/runner/pipe.h"
#include "windows/setup/installed_setup.h"

namespace quillmere::windows::runner {

// The launch result: the two pipes (present until the session takes them),
// the shared boundary, and the job handle's value inside the runner.
struct RunnerLaunch {
  RunnerLaunch() = default;
  RunnerLaunch(RunnerLaunch&&) = default;
  RunnerLaunch& operator=(RunnerLaunch&&) = default;
  // Ends the runner and its job with 125 (a cleanup), then lets the pipes
  // and the boundary reference go.
  ~RunnerLaunch() {
    if (boundary) (void)terminate_runner(*boundary, 125);
  }

  std::optional<RunnerPipe> request;
  std::optional<RunnerPipe> response;
  std::shared_ptr<RunnerBoundary> boundary;
  std::uint64_t job_handle = 0;
  // The runner's entries on the host's window station and desktop, taken
  // out once the runner has ended.
  DesktopAccess desktop_access;
};

inline constexpr std::u16string_view kCredentialRecordName = u"credentials.json.dpapi";

// Reads the installation record and the installed runner as the backend
// verified them at construction and holds them.
RunnerLaunchResult<RunnerLaunch> launch_runner(const InstalledRunner& files,
                                               const InstalledSetup& installation,
                                               const NativeString& working_directory,
                                               bool use_online_account);

// Query-only handles to this process and its token, placed into the runner:
// the values of the parent_identity frame. A value already placed stays in
// the runner when a later step fails and goes with it.
struct ParentIdentity {
  std::uint64_t process_handle = 0;
  std::uint64_t token_handle = 0;
};
RunnerLaunchResult<ParentIdentity> duplicate_parent_identity(const win32::Handle& runner_process);

}  // namespace quillmere::windows::runner
