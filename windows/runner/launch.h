// One prepared launch turned into an authenticated command runner: running
// as the chosen sandbox account, connected on both runner pipes, told which
// process is its parent, and wrapped with the launch's job into its
// boundary. Until the last step succeeds a guard ends the suspended runner,
// so a failed launch leaves no process or handle of its own behind.
//
//   QM_ASSIGN_OR_RETURN(RunnerLaunch launch,
//                       launch_runner(files, installation, working_directory, online));
//   // launch.request / launch.response go to the session; launch.boundary ends it all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/native_string.h"
#include "win32/file.h"
#include "windows/runner/launch_error.h"
#include "windows/runner/parent.h"
#include "windows/runner/pipe.h"
#include "windows/setup/errors.h"

namespace quillmere::windows::runner {

// The installed runner program and its manifest, each with the handle the
// backend opened on it and keeps open (the verified runner of the backend).
struct InstalledRunnerFiles {
  NativeString runner_path;
  NativeString manifest_path;
  const win32::Handle* runner = nullptr;
  const win32::Handle* manifest = nullptr;
};

// What the launch reads of the verified installation record.
struct RunnerInstallation {
  std::string owner_sid;
  std::string group_sid;
  NativeString state_directory;
  std::string offline_name;
  std::string online_name;
  std::string credential_sha256;
  // The credential record's check through its pinned handle: its digest
  // against the recorded one, its format, both passwords' decryption and its
  // account names (the setup client's protected-credential check).
  std::function<Result<void, SetupVerificationError>(const NativeString& path,
                                                     const win32::Handle& record)>
      verify_credentials;
};

// The launch result: the two pipes (present until the session takes them),
// the shared boundary, and the job handle's value inside the runner.
struct RunnerLaunch {
  std::optional<RunnerPipe> request;
  std::optional<RunnerPipe> response;
  std::shared_ptr<RunnerBoundary> boundary;
  std::uint64_t job_handle = 0;
};

inline constexpr std::u16string_view kCredentialRecordName = u"credentials.json.dpapi";

RunnerLaunchResult<RunnerLaunch> launch_runner(const InstalledRunnerFiles& files,
                                               const RunnerInstallation& installation,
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
