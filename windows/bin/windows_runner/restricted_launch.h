// The command's start under the restricted token: the request checked, its
// command line built, a private desktop made, the parent's standard handles
// and job handle checked, and CreateProcessAsUserW with exactly those three
// handles inheritable and the job joined at creation.
//
//   ParentSuppliedHandles held;  // lives until the runner returns
//   QM_ASSIGN_OR_RETURN(RunnerChildProcess child,
//                       launch_restricted_process(token, std::move(request), held));
//   QM_ASSIGN_OR_RETURN(std::uint32_t code, wait_for_child(child));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_list.h"
#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "windows/bin/windows_runner/private_desktop.h"
#include "windows/bin/windows_runner/restricted_token.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner_program {

// The kinds, one row each: the name, the text (its "{}" filled by the
// kind's fields), the stage and code the runner reports, and whether the
// Windows code travels as the native code. BatchArgumentUnsafe: an argument
// of a batch program that the command interpreter would read as syntax
// however it is quoted. OwnJobQuery, OwnJobNoBreakaway: the runner's own job
// (the secondary logon's) could not be read, or lets no child break away,
// so that the command could not join the launch's job.
#define QM_RUNNER_SPAWN_ERROR_KINDS(X)                                                             \
  X(MissingCommand, "spawn request has no command", Request, RequestField, false)                  \
  X(EmbeddedNul, "spawn request {} contains an embedded NUL", Request, RequestField, false)        \
  X(EnvironmentBlockUnterminated, "spawn request environment block is not double-NUL terminated",  \
    Request, RequestField, false)                                                                  \
  X(EmptyWorkingDirectory, "spawn request working directory is empty", Request, RequestField,      \
    false)                                                                                         \
  X(Desktop, "{}", Process, PrivateDesktopPrepare, true)                                           \
  X(InvalidJobHandle, "parent-supplied Job Object handle is invalid", Job, JobHandleInvalid,       \
    false)                                                                                         \
  X(HandleWidth, "parent-supplied {} handle does not fit the runner architecture", Request,        \
    StandardStreamPrepare, false)                                                                  \
  X(InvalidStandardHandle, "parent-supplied {} handle is null or invalid", Request,                \
    StandardStreamPrepare, false)                                                                  \
  X(DuplicateStandardHandle, "parent supplied the same runner handle for {} and {}", Request,      \
    StandardStreamPrepare, false)                                                                  \
  X(HandleAliasesJob, "parent-supplied {} handle aliases the Job Object handle", Request,          \
    StandardStreamPrepare, false)                                                                  \
  X(HandleInspect, "failed to inspect parent-supplied {}: Windows error {}", Request,              \
    StandardStreamPrepare, true)                                                                   \
  X(HandleNotInheritable, "parent-supplied {} is not marked inheritable", Request,                 \
    StandardStreamPrepare, false)                                                                  \
  X(HandleFlags, "parent-supplied {} has unexpected handle flags {}", Request,                     \
    StandardStreamPrepare, false)                                                                  \
  X(HandleMarkInheritable,                                                                         \
    "failed to mark parent-supplied {} inheritable for the explicit child list: Windows error {}", \
    Request, StandardStreamPrepare, true)                                                          \
  X(AttributeListSize, "failed to size the process attribute list: Windows error {}", Process,     \
    AttributeListCreate, true)                                                                     \
  X(AttributeListInitialize, "failed to initialize the process attribute list: Windows error {}",  \
    Process, AttributeListCreate, true)                                                            \
  X(HandleListUpdate, "failed to install the explicit standard-handle list: Windows error {}",     \
    Process, HandleListApply, true)                                                                \
  X(JobListUpdate, "failed to install atomic Job Object assignment: Windows error {}", Job,        \
    JobListApply, true)                                                                            \
  X(ProcessCreate, "CreateProcessAsUserW failed: Windows error {}", Process, ProcessStart, true)   \
  X(MissingProcessInformation, "Windows returned no process or thread handle for the child",       \
    Process, ProcessStart, false)                                                                  \
  X(WaitFailed, "waiting for the restricted process failed: Windows error {}", Wait, ProcessWait,  \
    true)                                                                                          \
  X(WaitStatus, "waiting for the restricted process returned unexpected status {}", Wait,          \
    ProcessWait, false)                                                                            \
  X(ExitCodeQuery, "reading the restricted process exit code failed: Windows error {}", Wait,      \
    ExitCodeRead, true)                                                                            \
  X(BatchArgumentUnsafe,                                                                           \
    "spawn request argument {} of a batch program holds a double quote, percent sign or line "     \
    "break that the command interpreter would read as syntax",                                     \
    Request, RequestField, false)                                                                  \
  X(ObjectDescriptor, "failed to build the restricted process descriptor: Windows error {}",       \
    Process, ProcessStart, true)                                                                   \
  X(OwnJobQuery, "failed to read the runner's own Job Object limits: Windows error {}", Job,       \
    JobListApply, true)                                                                            \
  X(OwnJobNoBreakaway,                                                                             \
    "the runner's own Job Object, which the secondary logon service placed it in, does not "       \
    "allow breakaway (JOB_OBJECT_LIMIT_BREAKAWAY_OK), so the command cannot leave it for the "     \
    "launch's Job Object, whose user-interface limits forbid nesting",                             \
    Job, JobListApply, false)

struct RunnerSpawnError {
  enum class Kind : std::uint8_t { QM_RUNNER_SPAWN_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::MissingCommand;
  win32::DWORD code = 0;
  // "command" or "working directory"; a stream name; the second stream.
  std::string_view field;
  std::string_view second;
  // HandleFlags: the flags; WaitStatus: the status; BatchArgumentUnsafe:
  // the argument's index.
  std::uint32_t value = 0;
  std::optional<PrivateDesktopError> desktop;

  static RunnerSpawnError of(Kind kind, std::string_view field = {}, win32::DWORD code = 0) {
    RunnerSpawnError error;
    error.kind = kind;
    error.field = field;
    error.code = code;
    return error;
  }

  std::string_view variant_name() const;
  std::string display() const;
  runner::WindowsRunnerFailure failure() const;
};

template <class T>
using SpawnResult = Result<T, RunnerSpawnError>;

// The handles the parent placed into the runner for one launch, taken over
// by the launch and kept open until the runner returns, or closed by the
// launch once it hands them to the command.
struct ParentSuppliedHandles {
  win32::Handle stdin_handle;
  win32::Handle stdout_handle;
  win32::Handle stderr_handle;
  win32::Handle job_handle;
};

// The started command; unless reaped, dropping it ends the command with 125.
class RunnerChildProcess {
 public:
  RunnerChildProcess(PrivateDesktop desktop, win32::Handle process, std::uint32_t process_id)
      : desktop_(std::move(desktop)), process_(std::move(process)), process_id_(process_id) {}
  RunnerChildProcess(RunnerChildProcess&&) = default;
  RunnerChildProcess& operator=(RunnerChildProcess&&) = delete;
  ~RunnerChildProcess();

  std::uint32_t process_id() const { return process_id_; }
  const win32::Handle& process() const { return process_; }
  const PrivateDesktop& desktop() const { return desktop_; }
  bool reaped() const { return reaped_; }

 private:
  friend SpawnResult<std::uint32_t> wait_for_child(RunnerChildProcess& child);

  PrivateDesktop desktop_;
  win32::Handle process_;
  std::uint32_t process_id_ = 0;
  bool reaped_ = false;
};

// Both judge the file name Windows opens, trailing dots and spaces and a
// "::$DATA" suffix dropped, ASCII letters in any case.
// Whether the program element names the command interpreter ("cmd.exe").
bool is_command_interpreter(std::u16string_view program);
// Whether it names a batch program (a file name ending in ".bat" or ".cmd").
bool is_batch_program(std::u16string_view program);

// The command line the command is started with.
SpawnResult<std::u16string> restricted_command_line(std::span<const std::u16string> command);

SpawnResult<RunnerChildProcess> launch_restricted_process(const RestrictedToken& token,
                                                          runner::RunnerSpawnRequest request,
                                                          ParentSuppliedHandles& held);

// The creation flag that takes the command out of the runner's own job:
// CREATE_BREAKAWAY_FROM_JOB where that job allows it, none where the
// runner is in no job or its job keeps no child; OwnJobNoBreakaway where
// the command would stay in it.
SpawnResult<win32::DWORD> own_job_breakaway();

// Waits without a time limit; the command's 32-bit exit code.
SpawnResult<std::uint32_t> wait_for_child(RunnerChildProcess& child);

}  // namespace quillmere::windows::runner_program
