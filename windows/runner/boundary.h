// The process boundary of one launch: the kill-on-close Job Object the host
// creates and owns, with every user-interface restriction, read back before
// use; the assign-only authority the runner gets over it; and the boundary
// record (the job and a duplicate of the runner's process handle) through
// which whoever holds it ends the whole launch with an exit code that says
// why.
//
//   QM_ASSIGN_OR_RETURN(win32::Handle job, create_runner_job());
//   QM_ASSIGN_OR_RETURN(std::uint64_t in_runner, duplicate_job_assign_handle(job, runner));
//   QM_ASSIGN_OR_RETURN(auto boundary, duplicate_runner_boundary(std::move(job), runner));
//   QM_RETURN_IF_ERROR(terminate_runner(*boundary, 125));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error_list.h"
#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::windows::runner {

// The limits the job is created with and must read back exactly.
inline constexpr win32::DWORD kRunnerJobLimitFlags = 0x2000;     // kill on job close
inline constexpr win32::DWORD kRunnerJobUiRestrictions = 0x1FF;  // all nine

// The kinds of JobObjectError, one row each: name and message.
#define QM_JOB_OBJECT_ERROR_KINDS(X)                                                              \
  X(Create, "failed to create the Windows Job Object: Windows error {}")                          \
  X(Configure, "failed to enable Job Object kill-on-close: Windows error {}")                     \
  X(UiConfigure, "failed to enable Job Object user-interface isolation: Windows error {}")        \
  X(ReadBack, "failed to read back Job Object limits: Windows error {}")                          \
  X(UiReadBack, "failed to read back Job Object user-interface isolation: Windows error {}")      \
  X(LimitMismatch, "Job Object read-back did not contain exactly kill-on-close")                  \
  X(UiLimitMismatch, "Job Object read-back did not contain every user-interface isolation limit") \
  X(DuplicateAssignOnly,                                                                          \
    "failed to duplicate assign-only Job Object authority into the runner: Windows error {}")     \
  X(InvalidDuplicate, "Windows returned an invalid duplicated Job Object handle")                 \
  X(Terminate, "failed to terminate the complete Windows Job Object: Windows error {}")           \
  X(ActiveProcessRead, "failed to read active Windows Job Object processes: Windows error {}")    \
  X(ActiveProcessReadBack, "Windows returned a truncated Job Object accounting record")           \
  X(TerminationTimeout,                                                                           \
    "the terminated Windows Job Object still contains {} active processes after the safety "      \
    "deadline")

struct JobObjectError {
  enum class Kind : std::uint8_t { QM_JOB_OBJECT_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::Create;
  win32::DWORD code = 0;               // the variants with a Windows code
  std::uint32_t active_processes = 0;  // TerminationTimeout

  static JobObjectError of(Kind kind, win32::DWORD code = 0) {
    JobObjectError error;
    error.kind = kind;
    error.code = code;
    return error;
  }
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const JobObjectError&, const JobObjectError&) = default;
};

// The kinds of RunnerBoundaryError, one row each: name and message (empty: the carried error's).
#define QM_RUNNER_BOUNDARY_ERROR_KINDS(X)                                                          \
  X(Job, "")                                                                                       \
  X(RunnerDuplicate, "failed to duplicate the runner process boundary: Windows error {}")          \
  X(InvalidRunnerDuplicate, "Windows returned an invalid duplicated runner process handle")        \
  X(StatePoisoned, "the Windows process-boundary state lock was poisoned")                         \
  X(RunnerTerminate, "failed to terminate the authenticated command runner: Windows error {}")     \
  X(RunnerWait, "waiting for the authenticated command runner failed: Windows error {}")           \
  X(RunnerWaitUnexpected,                                                                          \
    "waiting for the authenticated command runner returned unexpected status {}")                  \
  X(RunnerTerminationTimeout,                                                                      \
    "the authenticated command runner did not terminate within the safety deadline")               \
  X(RunnerExitCode, "failed to read the authenticated command-runner exit code: Windows error {}") \
  X(ChildProcessOpen, "failed to open reported sandbox process {}: Windows error {}")              \
  X(ChildJobQuery,                                                                                 \
    "failed to verify Job Object membership for sandbox process {}: Windows error {}")             \
  X(ChildOutsideJob, "reported sandbox process {} is not a member of the parent-owned Job Object")

struct RunnerBoundaryError {
  enum class Kind : std::uint8_t { QM_RUNNER_BOUNDARY_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::Job;
  JobObjectError job;            // Job
  win32::DWORD code = 0;         // the Windows code, or the wait result of RunnerWaitUnexpected
  std::uint32_t process_id = 0;  // the Child* variants

  static RunnerBoundaryError of(Kind kind, win32::DWORD code = 0) {
    RunnerBoundaryError error;
    error.kind = kind;
    error.code = code;
    return error;
  }
  static RunnerBoundaryError from_job(JobObjectError job) {
    RunnerBoundaryError error = of(Kind::Job);
    error.job = job;
    return error;
  }
  static RunnerBoundaryError child(Kind kind, std::uint32_t process_id, win32::DWORD code = 0) {
    RunnerBoundaryError error = of(kind, code);
    error.process_id = process_id;
    return error;
  }
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const RunnerBoundaryError&, const RunnerBoundaryError&) = default;
};

// A peer process that closed its pipe end is ending or has ended, but its
// handles close before the process is signalled: a look at its exit right
// after the pipe broke waits this long, so that an exit code is not missed.
inline constexpr win32::DWORD kClosedPipeExitGraceMs = 100;

// A wait status as the messages show it: lower-case hex with 0x.
std::string wait_status_text(win32::DWORD status);

std::string_view name_of(JobObjectError::Kind kind);
std::string_view name_of(RunnerBoundaryError::Kind kind);

// A new unnamed job with kill-on-close and every user-interface
// restriction, both read back; closed again on any failure.
Result<win32::Handle, JobObjectError> create_runner_job();
// The read-back of create_runner_job: extended limits exactly kill-on-close,
// user-interface restrictions exactly 0x1FF.
Result<void, JobObjectError> verify_runner_job_limits(const win32::Handle& job);

// The value, inside the runner, of a job handle that may only assign
// processes (it cannot query, change or terminate the job). The handle
// lives in the runner and is not closed here.
Result<std::uint64_t, JobObjectError> duplicate_job_assign_handle(const win32::Handle& job,
                                                                  const win32::Handle& runner);

// Terminates every process of the job with `exit_code` and waits (polling
// the accounting every 2 ms, up to 5 s on the layer's clock) until none is
// left.
Result<void, JobObjectError> terminate_job_and_wait(const win32::Handle& job,
                                                    win32::DWORD exit_code);

// The job and the runner of one launch, shared by every party that may have
// to end it (the launch result, the session, its two threads, the recovery
// record). The last reference ends what is left with 125 and closes both
// handles.
class RunnerBoundary {
 public:
  RunnerBoundary(win32::Handle job, win32::Handle runner_process);
  RunnerBoundary(const RunnerBoundary&) = delete;
  RunnerBoundary& operator=(const RunnerBoundary&) = delete;
  ~RunnerBoundary();

  // Ends the job only.
  Result<void, RunnerBoundaryError> terminate(win32::DWORD exit_code) const;

  const win32::Handle& runner_process() const { return runner_process_; }
  // The job handle while the boundary holds one, for the checks below. The
  // lock is held only to look; the handle stays until the destructor.
  Result<const win32::Handle*, RunnerBoundaryError> job() const;

 private:
  mutable std::mutex state_;
  win32::Handle job_;
  win32::Handle runner_process_;
};

// Takes the job whatever the outcome; the runner's handle is duplicated
// with the same access, so the launch's own handle stays the launch's.
Result<std::shared_ptr<RunnerBoundary>, RunnerBoundaryError> duplicate_runner_boundary(
    win32::Handle job, const win32::Handle& runner_process);

// Ends the job, then the runner (at most 5000 ms for it to go). A failed job
// step is the result even when the runner step then succeeds; the runner
// step always runs.
Result<void, RunnerBoundaryError> terminate_runner(const RunnerBoundary& boundary,
                                                   win32::DWORD exit_code);

// Whether the process the runner reported as the command is in the job. A
// command that has already ended and gone leaves no process to open: when
// the job's accounting shows a process was ever assigned (the runner itself
// is outside the job and creates only the command into it), the command ran
// inside and the check passes. A process that exists outside the job fails.
Result<void, RunnerBoundaryError> verify_child_in_job(const RunnerBoundary& boundary,
                                                      std::uint32_t process_id);

}  // namespace quillmere::windows::runner
