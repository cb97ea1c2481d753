/*
 * Creates the Job Object of a launch, reads its limits back, and ends the job's processes and the
 * runner with a chosen exit code. A launch goes from create_runner_job to
 * duplicate_job_assign_handle and on to duplicate_runner_boundary, which moves the job into a
 * shared record; terminate_runner and verify_child_in_job then work through that record. Ending
 * the job and ending the runner are separate steps, job first, and the record's destructor repeats
 * both for whatever is left. Failures travel as values holding a kind and its details, and the
 * kind indexes the tables that supply names and texts.
 */
#include "windows/runner/boundary.h"

#include <array>
#include <cstdio>

#include "base/error_form.h"
#include "base/quote.h"
#include "win32/constants.h"
#include "win32/job.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace quillmere::windows::runner {

using win32::DWORD;
using win32::Handle;
using JobKind = JobObjectError::Kind;
using BoundaryKind = RunnerBoundaryError::Kind;

namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

// Expanded from the same list as the enum, so row n belongs to the enumerator with value n.
// Lookups index by kind without a range check and depend on this.
constexpr Entry kJobEntries[] = {QM_JOB_OBJECT_ERROR_KINDS(QM_KIND_ENTRY)};

constexpr Entry kBoundaryEntries[] = {QM_RUNNER_BOUNDARY_ERROR_KINDS(QM_KIND_ENTRY)};

// Lists the kinds that come from a check made here, not from a failed Windows call. A new kind
// without a code must be added, or debug() would print a meaningless code 0 for it.
bool has_code(JobKind kind) {
  return kind != JobKind::LimitMismatch && kind != JobKind::UiLimitMismatch &&
         kind != JobKind::InvalidDuplicate && kind != JobKind::ActiveProcessReadBack &&
         kind != JobKind::TerminationTimeout;
}

constexpr DWORD kTerminationWaitMs = 5000;
// Bounds the whole polling loop over the job, while kTerminationWaitMs bounds a single wait on the
// runner. It is 64 bits wide to match the tick count it is added to.
constexpr std::uint64_t kJobTerminationDeadlineMs = 5000;
constexpr DWORD kJobPollMs = 2;

}  // namespace

std::string wait_status_text(DWORD status) { return hex_code(status); }

std::string_view name_of(JobObjectError::Kind kind) {
  return kJobEntries[static_cast<std::size_t>(kind)].name;
}
std::string_view name_of(RunnerBoundaryError::Kind kind) {
  return kBoundaryEntries[static_cast<std::size_t>(kind)].name;
}

// Each text has at most one placeholder, filled with the process count for TerminationTimeout and
// with the Windows code otherwise. Create with code 5 ends in "Windows error 5".
std::string JobObjectError::display() const {
  std::string_view text = kJobEntries[static_cast<std::size_t>(kind)].text;
  if (kind == JobKind::TerminationTimeout) {
    std::string count = std::to_string(active_processes);
    return fill(text, {count});
  }
  if (!has_code(kind)) return std::string(text);
  std::string number = std::to_string(code);
  return fill(text, {number});
}

std::string JobObjectError::debug() const {
  std::string name(name_of(kind));
  if (kind == JobKind::TerminationTimeout) {
    return name + " { active_processes: " + std::to_string(active_processes) + " }";
  }
  if (!has_code(kind)) return name;
  return name + " { code: " + std::to_string(code) + " }";
}

std::string RunnerBoundaryError::display() const {
  std::string_view text = kBoundaryEntries[static_cast<std::size_t>(kind)].text;
  std::string number = std::to_string(code);
  std::string pid = std::to_string(process_id);
  switch (kind) {
    case BoundaryKind::Job:
      return job.display();
    case BoundaryKind::InvalidRunnerDuplicate:
    case BoundaryKind::StatePoisoned:
    case BoundaryKind::RunnerTerminationTimeout:
      return std::string(text);
    // The wait result is shown in hex here, while debug() prints the same value in decimal.
    case BoundaryKind::RunnerWaitUnexpected: {
      std::string status = wait_status_text(code);
      return fill(text, {status});
    }
    // The arguments follow the order of the placeholders, process first: id 4242 with code 5 gives
    // "failed to open reported sandbox process 4242: Windows error 5".
    case BoundaryKind::ChildProcessOpen:
    case BoundaryKind::ChildJobQuery:
      return fill(text, {pid, number});
    case BoundaryKind::ChildOutsideJob:
      return fill(text, {pid});
    // Takes the kinds whose text has the Windows code as its single placeholder. A new kind of
    // another shape needs its own case above and in debug().
    default:
      return fill(text, {number});
  }
}

// A job error is nested in parentheses, for example "Job(Terminate { code: 5 })"; the other kinds
// print just the fields they use.
std::string RunnerBoundaryError::debug() const {
  std::string name(name_of(kind));
  switch (kind) {
    case BoundaryKind::Job:
      return name + "(" + job.debug() + ")";
    case BoundaryKind::InvalidRunnerDuplicate:
    case BoundaryKind::StatePoisoned:
    case BoundaryKind::RunnerTerminationTimeout:
      return name;
    case BoundaryKind::RunnerWaitUnexpected:
      return name + " { result: " + std::to_string(code) + " }";
    case BoundaryKind::ChildProcessOpen:
    case BoundaryKind::ChildJobQuery:
      return name + " { process_id: " + std::to_string(process_id) +
             ", code: " + std::to_string(code) + " }";
    case BoundaryKind::ChildOutsideJob:
      return name + " { process_id: " + std::to_string(process_id) + " }";
    default:
      return name + " { code: " + std::to_string(code) + " }";
  }
}

// --- The job -----------------------------------------------------------------

Result<void, JobObjectError> verify_runner_job_limits(const Handle& job) {
  win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  DWORD length = 0;
  auto read = win32::QueryInformationJobObject(job, win32::JobObjectExtendedLimitInformation,
                                               win32::as_writable_bytes(limits), &length);
  if (!read) return Err(JobObjectError::of(JobKind::ReadBack, read.error()));
  // The length is checked first, since a short record would leave fields unfilled. The flags are
  // compared for equality, not masked, so an additional flag such as in 0x2800 fails just like a
  // missing 0x2000.
  if (length < sizeof limits || limits.BasicLimitInformation.LimitFlags != kRunnerJobLimitFlags) {
    return Err(JobObjectError::of(JobKind::LimitMismatch));
  }
  win32::JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  // Cleared so that the check below cannot pass on the length left by the first query.
  length = 0;
  auto ui_read = win32::QueryInformationJobObject(job, win32::JobObjectBasicUIRestrictions,
                                                  win32::as_writable_bytes(ui), &length);
  if (!ui_read) return Err(JobObjectError::of(JobKind::UiReadBack, ui_read.error()));
  if (length < sizeof ui || ui.UIRestrictionsClass != kRunnerJobUiRestrictions) {
    return Err(JobObjectError::of(JobKind::UiLimitMismatch));
  }
  return {};
}

Result<Handle, JobObjectError> create_runner_job() {
  // Without security attributes the handle is not inheritable, and without a name the job cannot
  // be opened by name from elsewhere.
  auto job = win32::CreateJobObjectW(nullptr, std::nullopt);
  if (!job) return Err(JobObjectError::of(JobKind::Create, job.error()));
  // From here a failure drops `job`, which closes it.
  win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kRunnerJobLimitFlags;
  if (auto set = win32::SetInformationJobObject(*job, win32::JobObjectExtendedLimitInformation,
                                                win32::as_bytes(limits));
      !set) {
    return Err(JobObjectError::of(JobKind::Configure, set.error()));
  }
  // The user-interface restrictions are a separate information class, so they need their own call
  // and their own error kind.
  win32::JOBOBJECT_BASIC_UI_RESTRICTIONS ui{kRunnerJobUiRestrictions};
  if (auto set = win32::SetInformationJobObject(*job, win32::JobObjectBasicUIRestrictions,
                                                win32::as_bytes(ui));
      !set) {
    return Err(JobObjectError::of(JobKind::UiConfigure, set.error()));
  }
  // Runs before the handle leaves this function, so a caller never gets a job whose limits did not
  // read back as set.
  QM_RETURN_IF_ERROR(verify_runner_job_limits(*job));
  return std::move(*job);
}

Result<std::uint64_t, JobObjectError> duplicate_job_assign_handle(const Handle& job,
                                                                  const Handle& runner) {
  // The options are 0, so the single access right named here applies instead of a copy of the job
  // handle's own access. The result is a number in the runner's handle table and means nothing as
  // a handle in this process.
  auto value = win32::DuplicateHandle(win32::GetCurrentProcess(), job, runner,
                                      JOB_OBJECT_ASSIGN_PROCESS, false, 0);
  if (!value) return Err(JobObjectError::of(JobKind::DuplicateAssignOnly, value.error()));
  if (*value == 0) return Err(JobObjectError::of(JobKind::InvalidDuplicate));
  return *value;
}

// Termination is requested once, and the loop then watches the count of active processes, because
// the request can return before the processes are gone.
Result<void, JobObjectError> terminate_job_and_wait(const Handle& job, DWORD exit_code) {
  if (auto ended = win32::TerminateJobObject(job, exit_code); !ended) {
    return Err(JobObjectError::of(JobKind::Terminate, ended.error()));
  }
  // With a tick count of 10000 at the start, the deadline is 15000.
  std::uint64_t deadline = win32::GetTickCount64() + kJobTerminationDeadlineMs;
  while (true) {
    win32::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    DWORD length = 0;
    auto read = win32::QueryInformationJobObject(job, win32::JobObjectBasicAccountingInformation,
                                                 win32::as_writable_bytes(accounting), &length);
    if (!read) return Err(JobObjectError::of(JobKind::ActiveProcessRead, read.error()));
    if (length < sizeof accounting) return Err(JobObjectError::of(JobKind::ActiveProcessReadBack));
    if (accounting.ActiveProcesses == 0) return {};
    // Looked at after the count, so the accounting is read at least once and a job found empty
    // succeeds even when the deadline has passed.
    if (win32::GetTickCount64() >= deadline) {
      JobObjectError error = JobObjectError::of(JobKind::TerminationTimeout);
      error.active_processes = accounting.ActiveProcesses;
      return Err(error);
    }
    win32::Sleep(kJobPollMs);
  }
}

// --- The boundary -----------------------------------------------------------

RunnerBoundary::RunnerBoundary(Handle job, Handle runner_process)
    : job_(std::move(job)), runner_process_(std::move(runner_process)) {}

// Results are dropped because a destructor has no caller to report to. The job goes first, then
// the runner, as in terminate_runner; each part is skipped if its handle is empty.
RunnerBoundary::~RunnerBoundary() {
  // The last reference: nobody else can use the state any more.
  if (job_) {
    (void)terminate_job_and_wait(job_, 125);
    // Kill-on-close takes effect when the last handle to the job closes, and a duplicate held by
    // the runner counts as one. That is why the job is terminated explicitly above.
    job_.reset();
  }
  if (runner_process_) {
    auto state = win32::WaitForSingleObject(runner_process_, 0);
    // A runner that has already ended keeps its own exit code. If the wait or the code read fails,
    // it is treated as still running and terminated.
    bool ended = state && *state == WAIT_OBJECT_0 && win32::GetExitCodeProcess(runner_process_);
    if (!ended) {
      (void)win32::TerminateProcess(runner_process_, 125);
      (void)win32::WaitForSingleObject(runner_process_, kTerminationWaitMs);
    }
    runner_process_.reset();
  }
}

// An absent job is a null pointer, not an error, so callers must test for it. The pointer refers
// to a member and is valid no longer than the boundary itself.
Result<const Handle*, RunnerBoundaryError> RunnerBoundary::job() const {
  std::lock_guard lock(state_);
  return job_ ? &job_ : nullptr;
}

Result<void, RunnerBoundaryError> RunnerBoundary::terminate(DWORD exit_code) const {
  QM_ASSIGN_OR_RETURN(const Handle* job, this->job());
  if (!job) return {};
  // The lock was released when job() returned, so the wait of up to five seconds does not block
  // others that ask for the job.
  if (auto ended = terminate_job_and_wait(*job, exit_code); !ended) {
    return Err(RunnerBoundaryError::from_job(ended.error()));
  }
  return {};
}

Result<std::shared_ptr<RunnerBoundary>, RunnerBoundaryError> duplicate_runner_boundary(
    Handle job, const Handle& runner_process) {
  // The access argument of 0 is ignored under DUPLICATE_SAME_ACCESS. The boundary can therefore
  // wait on and terminate the runner only if the given handle could.
  auto duplicate = win32::DuplicateHandle(runner_process, 0, false, DUPLICATE_SAME_ACCESS);
  if (!duplicate)
    return Err(RunnerBoundaryError::of(BoundaryKind::RunnerDuplicate, duplicate.error()));
  if (!duplicate->valid() || duplicate->value() == 0) {
    return Err(RunnerBoundaryError::of(BoundaryKind::InvalidRunnerDuplicate));
  }
  return std::make_shared<RunnerBoundary>(std::move(job), std::move(*duplicate));
}

namespace {

// Succeeds once the runner is signalled and its exit code can be read; the code's value is not
// compared with `exit_code`.
Result<void, RunnerBoundaryError> end_runner(const Handle& runner, DWORD exit_code) {
  // A look without waiting: a runner that has already ended skips the termination and keeps the
  // exit code it chose.
  auto state = win32::WaitForSingleObject(runner, 0);
  if (!state) return Err(RunnerBoundaryError::of(BoundaryKind::RunnerWait, state.error()));
  if (*state == WAIT_TIMEOUT) {
    if (auto ended = win32::TerminateProcess(runner, exit_code); !ended) {
      return Err(RunnerBoundaryError::of(BoundaryKind::RunnerTerminate, ended.error()));
    }
    // TerminateProcess can return before the process is gone, so the end is confirmed by a second,
    // bounded wait.
    state = win32::WaitForSingleObject(runner, kTerminationWaitMs);
    if (!state) return Err(RunnerBoundaryError::of(BoundaryKind::RunnerWait, state.error()));
    if (*state == WAIT_TIMEOUT) {
      return Err(RunnerBoundaryError::of(BoundaryKind::RunnerTerminationTimeout));
    }
  }
  // Reached with the first or the second wait result, once a timeout has been dealt with above.
  // Any status but signalled is reported with its value.
  if (*state != WAIT_OBJECT_0) {
    return Err(RunnerBoundaryError::of(BoundaryKind::RunnerWaitUnexpected, *state));
  }
  if (auto code = win32::GetExitCodeProcess(runner); !code) {
    return Err(RunnerBoundaryError::of(BoundaryKind::RunnerExitCode, code.error()));
  }
  return {};
}

}  // namespace

Result<void, RunnerBoundaryError> terminate_runner(const RunnerBoundary& boundary,
                                                   DWORD exit_code) {
  // Both steps run before either result is looked at, so a job that fails to end does not spare
  // the runner. If both fail, the job's error is returned and the runner's is dropped.
  auto job = boundary.terminate(exit_code);
  auto runner = end_runner(boundary.runner_process(), exit_code);
  if (!job) return job;
  return runner;
}

Result<void, RunnerBoundaryError> verify_child_in_job(const RunnerBoundary& boundary,
                                                      std::uint32_t process_id) {
  // The open handle also keeps the process id from being reused while membership is checked.
  auto process = win32::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, process_id);
  QM_ASSIGN_OR_RETURN(const Handle* job, boundary.job());
  if (!process) {
    // No such process: a command that has already ended. It ran inside the
    // job when the job ever had a member.
    if (process.error() == ERROR_INVALID_PARAMETER && job) {
      win32::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
      DWORD length = 0;
      auto read = win32::QueryInformationJobObject(*job, win32::JobObjectBasicAccountingInformation,
                                                   win32::as_writable_bytes(accounting), &length);
      // TotalProcesses counts every process ever put in the job, so it is still 1 after a single
      // command has ended, when ActiveProcesses is back to 0.
      if (read && length >= sizeof accounting && accounting.TotalProcesses >= 1) return {};
    }
    return Err(
        RunnerBoundaryError::child(BoundaryKind::ChildProcessOpen, process_id, process.error()));
  }
  // Without a job there is nothing the process could belong to, so this counts as outside.
  if (!job) return Err(RunnerBoundaryError::child(BoundaryKind::ChildOutsideJob, process_id));
  auto member = win32::IsProcessInJob(*process, *job);
  if (!member) {
    return Err(RunnerBoundaryError::child(BoundaryKind::ChildJobQuery, process_id, member.error()));
  }
  // A "no" from Windows is a different error from a query that failed, and it carries no code.
  if (!*member) return Err(RunnerBoundaryError::child(BoundaryKind::ChildOutsideJob, process_id));
  return {};
}

}  // namespace quillmere::windows::runner
