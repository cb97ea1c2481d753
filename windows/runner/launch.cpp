/*
 * Turns an installed runner into a connected one in a fixed order: whatever can fail without a
 * process comes first, then the bootstrap hands over a suspended runner, which is locked down
 * before it may run. The logon SID that comes back with it decides who may open the request and
 * response pipes, so those are made late although their names were drawn early. Handles placed
 * into the runner travel as plain numbers, which mean something only in its handle table.
 * Ownership moves from locals to a process guard and at last to the returned launch.
 */
#include "windows/runner/launch.h"

#include "win32/constants.h"
#include "win32/process.h"
#include "win32/token.h"
#include "windows/contract/protected_path.h"
#include "windows/runner/bootstrap.h"
#include "windows/runner/pipe_connection.h"
#include "windows/runner/process_guard.h"
#include "windows/runner/protected_object.h"
#include "windows/setup/credentials_verification.h"

namespace quillmere::windows::runner {

using Kind = RunnerLaunchError::Kind;
using win32::Handle;

namespace {

// Gives the setup check failures of this file the one kind RunnerResource, with the whole error
// carried inside, so its text and source still reach the caller.
RunnerLaunchError resource_error(SetupVerificationError error) {
  return RunnerLaunchError::carrying(Kind::RunnerResource, std::move(error));
}

// Checks the security of both files again through the handles the caller already holds, against
// the owner and group of the installation. It stops at the first mismatch, the runner before the
// manifest.
RunnerLaunchResult<void> recheck_installed_runner(const InstalledRunner& files,
                                                  const InstalledSetup& installation) {
  // The rows hold references into `files`, so no handle is copied or closed here. The flag tells
  // the manifest from the executable: in the tests the group gets 0x1200a9 on the runner but
  // 0x120089, without the execute right, on the manifest.
  const struct {
    const NativeString& path;
    const Handle& handle;
    bool data_file;
  } resources[] = {{files.runner_path, files.runner, false},
                   {files.manifest_path, files.manifest, true}};
  for (const auto& resource : resources) {
    if (auto checked = verify_installed_resource_security(
            resource.handle, resource.path, installation.owner_sid, installation.accounts.group_sid,
            resource.data_file);
        !checked) {
      return Err(resource_error(verification_error_of(std::move(checked).error())));
    }
  }
  return {};
}

NativeString credential_record_path(const NativeString& state_directory) {
  std::u16string path = state_directory.to_utf16();
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  path += kCredentialRecordName;
  return NativeString::from_utf16(path);
}

// Step 4: the record is held open, readers only, until the launch returns,
// so nobody can change or replace it while the bootstrap checks it too.
RunnerLaunchResult<Handle> pin_credential_record(const NativeString& path,
                                                 const InstalledSetup& installation) {
  // Sharing for reading alone works both ways: a writer that already has the record open makes
  // this open fail, and while the handle is held a later open for writing or deleting is refused.
  auto opened = open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ, false, true);
  if (!opened) {
    return Err(resource_error(SetupVerificationError(
        SetupVerificationErrorVariants::ProtectedPathUnsafe{path, std::move(opened).error()})));
  }
  // The handle moves into the check and comes back only on success, so the contents are read below
  // from the very file whose owner and protection were verified.
  auto verified = verify_protected_descriptor(std::move(*opened), path, installation.owner_sid,
                                              ExpectedProtection::owner_only());
  if (!verified) return Err(resource_error(std::move(verified).error()));
  if (auto checked = verify_protected_credentials(installation, path, *verified); !checked) {
    return Err(resource_error(std::move(checked).error()));
  }
  // A file handle keeps its position between reads, so it goes back to offset 0 before it is
  // handed on.
  if (auto rewound = win32::SetFilePointerEx(*verified, 0, FILE_BEGIN); !rewound) {
    return Err(resource_error(SetupVerificationError(
        SetupVerificationErrorVariants::CredentialRead{path, IoError::windows(rewound.error())})));
  }
  return std::move(*verified);
}

}  // namespace

// Both results are handle values of the runner's table, not of this process: they must not be
// closed or used here. Each duplicate asks for its own access and passes no options, so the runner
// gets the query right alone and not whatever the source handle allows.
RunnerLaunchResult<ParentIdentity> duplicate_parent_identity(const Handle& runner_process) {
  ParentIdentity identity;
  // GetCurrentProcess gives a pudo handle that means "myself" to whoever uses it. Duplicating it
  // makes a real handle that still names this process once it is used inside the runner.
  auto process =
      win32::DuplicateHandle(win32::GetCurrentProcess(), win32::GetCurrentProcess(), runner_process,
                             PROCESS_QUERY_LIMITED_INFORMATION, false, 0);
  if (!process)
    return Err(RunnerLaunchError::of(Kind::ParentIdentityProcessHandle, process.error()));
  identity.process_handle = *process;
  auto token = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
  if (!token) return Err(RunnerLaunchError::of(Kind::ParentIdentityTokenOpen, token.error()));
  auto token_value = win32::DuplicateHandle(win32::GetCurrentProcess(), *token, runner_process,
                                            TOKEN_QUERY, false, 0);
  if (!token_value) {
    return Err(RunnerLaunchError::of(Kind::ParentIdentityTokenHandle, token_value.error()));
  }
  identity.token_handle = *token_value;
  return identity;  // the local token handle closes here in both outcomes
}

// The order of the steps is part of the contract: a new step that the runner depends on belongs
// before the wait for its connections, and one that can fail belongs before the guard is marked
// finished.
RunnerLaunchResult<RunnerLaunch> launch_runner(const InstalledRunner& files,
                                               const InstalledSetup& installation,
                                               const NativeString& working_directory,
                                               bool use_online_account) {
  // Every value below is dropped on a failed step, in reverse order: the
  // guard ends the runner, the pipes, the job and the credential record
  // close.
  QM_RETURN_IF_ERROR(recheck_installed_runner(files, installation));
  // One identity serves the request and response names, so the two belong together; the report
  // pipe below draws its own.
  auto identity = draw_pipe_identity();
  if (!identity) return Err(RunnerLaunchError::from(identity.error()));
  RunnerPipeNames names = runner_pipe_names(*identity);
  auto job = create_runner_job();
  if (!job) return Err(RunnerLaunchError::from(job.error()));
  NativeString credential_path = credential_record_path(installation.state_directory);
  QM_ASSIGN_OR_RETURN(Handle credential_record,
                      pin_credential_record(credential_path, installation));
  auto report_identity = draw_pipe_identity();
  if (!report_identity) return Err(RunnerLaunchError::from(report_identity.error()));
  std::u16string report_name = report_pipe_name(*report_identity);
  // The owner's SID stands in both places because the logon SID is known only after the bootstrap
  // has answered.
  auto report = create_runner_pipe(report_name, installation.owner_sid, installation.owner_sid,
                                   RunnerPipeDirection::Response);
  if (!report) return Err(RunnerLaunchError::from(report.error()));

  // The runner learns the pipe names here, before those pipes exist. That holds only because it
  // stays suspended until they have been made.
  auto suspended = launch_clean_bootstrap(
      files.runner_path, working_directory, credential_path, installation.credential_sha256,
      use_online_account ? installation.accounts.online_name : installation.accounts.offline_name,
      names, report_name, std::move(*report));
  if (!suspended) return Err(RunnerLaunchError::carrying(Kind::Bootstrap, suspended.error()));
  // From here on an early return also ends the runner. The guard takes both handles, so later
  // steps reach them through it and no longer through `suspended`.
  RunnerProcessGuard runner(std::move(suspended->process), std::move(suspended->thread),
                            suspended->process_id);
  std::string logon_sid = std::move(suspended->logon_sid);
  // Before the runner runs: it connects to the station as it starts.
  auto desktop_access = DesktopAccess::give(logon_sid);
  if (!desktop_access) {
    return Err(RunnerLaunchError::of(Kind::DesktopAccess, desktop_access.error()));
  }

  // Made now because the logon SID has just become known, and before the resume because the runner
  // opens both by name.
  auto request = create_runner_pipe(names.request, installation.owner_sid, logon_sid,
                                    RunnerPipeDirection::Request);
  if (!request) return Err(RunnerLaunchError::from(request.error()));
  auto response = create_runner_pipe(names.response, installation.owner_sid, logon_sid,
                                     RunnerPipeDirection::Response);
  if (!response) return Err(RunnerLaunchError::from(response.error()));
  // Process and thread get their descriptors while the runner is still suspended, so none of its
  // code has run under the earlier ones.
  QM_RETURN_IF_ERROR(
      protect_runner_object(runner.process(), installation.owner_sid, kRunnerProcessLabel));
  QM_RETURN_IF_ERROR(
      protect_runner_object(runner.thread(), installation.owner_sid, kRunnerThreadLabel));
  // Yields only a number valid inside the runner; the job itself stays with `job` until the
  // boundary takes it.
  auto job_in_runner = duplicate_job_assign_handle(*job, runner.process());
  if (!job_in_runner) return Err(RunnerLaunchError::from(job_in_runner.error()));
  // This call also resumes the runner's thread, so everything the runner must find in place has to
  // stand above it.
  QM_RETURN_IF_ERROR(wait_runner_pipe_connections(runner, *request, *response));
  QM_ASSIGN_OR_RETURN(ParentIdentity parent, duplicate_parent_identity(runner.process()));
  // The frame carries the two handle values as numbers, so it makes sense only to the process they
  // were placed into.
  if (auto written = write_runner_frame(
          request->handle(),
          RunnerMessage::ParentIdentity{parent.process_handle, parent.token_handle});
      !written) {
    return Err(RunnerLaunchError::from_frame(written.error()));
  }
  auto boundary = duplicate_runner_boundary(std::move(*job), runner.process());
  if (!boundary) return Err(RunnerLaunchError::from(boundary.error()));
  // Stands after the last step that can fail: the boundary now holds the runner, and ending it
  // passes to the destructor of RunnerLaunch.
  runner.mark_finished();
  RunnerLaunch launch;
  launch.request.emplace(std::move(*request));
  launch.response.emplace(std::move(*response));
  launch.boundary = std::move(*boundary);
  launch.job_handle = *job_in_runner;
  launch.desktop_access = std::move(*desktop_access);
  return launch;
}

}  // namespace quillmere::windows::runner
