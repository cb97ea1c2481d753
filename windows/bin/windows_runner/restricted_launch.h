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

#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "windows/bin/windows_runner/private_desktop.h"
#include "windows/bin/windows_runner/restricted_token.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

struct RunnerSpawnError {
  enum class Kind : std::uint8_t {
    MissingCommand,
    EmbeddedNul,
    EnvironmentBlockUnterminated,
    EmptyWorkingDirectory,
    Desktop,
    InvalidJobHandle,
    HandleWidth,
    InvalidStandardHandle,
    DuplicateStandardHandle,
    HandleAliasesJob,
    HandleInspect,
    HandleNotInheritable,
    HandleFlags,
    HandleMarkInheritable,
    AttributeListSize,
    AttributeListInitialize,
    HandleListUpdate,
    JobListUpdate,
    ProcessCreate,
    MissingProcessInformation,
    WaitFailed,
    WaitStatus,
    ExitCodeQuery,
    // A batch program's argument that the command interpreter would read
    // as syntax however it is quoted.
    BatchArgumentUnsafe,
    ObjectDescriptor,
    // The runner's own job (the secondary logon's) could not be read, or
    // lets no child break away, so that the command could not join the
    // launch's job.
    OwnJobQuery,
    OwnJobNoBreakaway,
  };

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
  WindowsRunnerFailure failure() const;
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
                                                          RunnerSpawnRequest request,
                                                          ParentSuppliedHandles& held);

// The creation flag that takes the command out of the runner's own job:
// CREATE_BREAKAWAY_FROM_JOB where that job allows it, none where the
// runner is in no job or its job keeps no child; OwnJobNoBreakaway where
// the command would stay in it.
SpawnResult<win32::DWORD> own_job_breakaway();

// Waits without a time limit; the command's 32-bit exit code.
SpawnResult<std::uint32_t> wait_for_child(RunnerChildProcess& child);

}  // namespace quillmere::windows::runner
