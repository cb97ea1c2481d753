// The clean bootstrap: the library never starts a process as a sandbox
// account itself. It starts the installed runner plainly, as the calling
// user, in bootstrap mode; the bootstrap starts a second runner as the
// sandbox account, suspended, hands its process and thread handles over on
// the report pipe and exits. Whatever goes wrong, neither the bootstrap nor
// a suspended runner it reported outlives the call.
//
//   QM_ASSIGN_OR_RETURN(SuspendedRunner runner,
//                       launch_clean_bootstrap(runner_path, working_directory, credential_path,
//                                              credential_sha256, account, names, report_name,
//                                              std::move(report_pipe)));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/error_ref.h"
#include "base/native_string.h"
#include "base/result.h"
#include "win32/file.h"
#include "windows/runner/pipe.h"
#include "windows/runner/protocol.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

inline constexpr std::uint64_t kBootstrapReportTimeoutMs = 15000;
inline constexpr win32::DWORD kBootstrapExitWaitMs = 5000;

// The checked report: a suspended runner running as the sandbox account.
// Dropping it closes both handles (it does not end the process).
struct SuspendedRunner {
  std::string logon_sid;
  win32::Handle process;
  win32::Handle thread;
  std::uint32_t process_id = 0;
};

// The kinds of CleanBootstrapError, one row each: name and message (empty: the carried error's).
#define QM_CLEAN_BOOTSTRAP_ERROR_KINDS(X)                                                        \
  X(Pipe, "")                                                                                    \
  X(Protocol, "")                                                                                \
  X(RemoteFailure,                                                                               \
    "clean bootstrap rejected runner preparation during {}/{} (Windows error {}): {}")           \
  X(ProcessStart, "failed to start the clean Windows runner bootstrap: Windows error {}")        \
  X(InvalidProcessInformation, "Windows returned invalid clean-bootstrap process information")   \
  X(ExitedBeforeReport,                                                                          \
    "the clean bootstrap exited with code {} before reporting its suspended runner")             \
  X(ExitCodeRead, "failed to read the clean-bootstrap exit code: Windows error {}")              \
  X(UnexpectedMessage, "clean bootstrap reported an unexpected {} message")                      \
  X(InvalidReport, "clean bootstrap reported invalid suspended-runner metadata: {} ({})")        \
  X(ExitTimeout, "clean bootstrap did not exit after transferring the suspended-runner handles") \
  X(ExitWait, "waiting for clean bootstrap termination failed: Windows error {}")                \
  X(ExitWaitUnexpected, "clean bootstrap wait returned unexpected status {}")

struct CleanBootstrapError {
  enum class Kind : std::uint8_t { QM_CLEAN_BOOTSTRAP_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::ProcessStart;
  RunnerPipeError pipe;          // Pipe
  RunnerFrameError protocol;     // Protocol
  WindowsRunnerFailure failure;  // RemoteFailure
  // ProcessStart, ExitCodeRead, ExitWait: the Windows code; ExitedBeforeReport:
  // the exit code; ExitWaitUnexpected: the wait result.
  win32::DWORD code = 0;
  std::string_view actual;  // UnexpectedMessage: the wire tag
  std::string_view field;   // InvalidReport
  std::string_view reason;  // InvalidReport

  static CleanBootstrapError of(Kind kind, win32::DWORD code = 0) {
    CleanBootstrapError error;
    error.kind = kind;
    error.code = code;
    return error;
  }
  static CleanBootstrapError invalid_report(std::string_view field, std::string_view reason) {
    CleanBootstrapError error = of(Kind::InvalidReport);
    error.field = field;
    error.reason = reason;
    return error;
  }

  std::string display() const;
  std::string debug() const;
  // Pipe: the pipe error's own source; Protocol: none as a view (the frame
  // error gives its cause as text: protocol.source()); the others none.
  std::optional<ErrorRef> source() const;
};

std::string_view name_of(CleanBootstrapError::Kind kind);

template <class T>
using CleanBootstrapResult = Result<T, CleanBootstrapError>;

// The ten arguments of the bootstrap, in their order.
struct BootstrapArguments {
  NativeString runner_path;
  std::u16string report_pipe_name;
  std::uint32_t library_process_id = 0;
  NativeString credential_path;
  std::string credential_sha256;
  std::string account_name;
  RunnerPipeNames pipe_names;
  NativeString working_directory;
};
// The quoted command line, or InvalidReport for a path that is not UTF-8
// (runner path, then working directory, then credential path).
CleanBootstrapResult<std::u16string> bootstrap_command_line(const BootstrapArguments& arguments);

// Starts the bootstrap, accepts it on the report pipe (whose ownership
// passes here; it is closed on every path), reads its report within 15 s
// and waits up to 5000 ms for it to exit.
CleanBootstrapResult<SuspendedRunner> launch_clean_bootstrap(
    const NativeString& runner_path, const NativeString& working_directory,
    const NativeString& credential_path, std::string_view credential_sha256,
    std::string_view account_name, const RunnerPipeNames& names, std::u16string_view report_name,
    RunnerPipe report_pipe);

}  // namespace quillmere::windows::runner
