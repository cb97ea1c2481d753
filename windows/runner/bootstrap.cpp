/*
 * Starts the runner in bootstrap mode and turns the one message it sends on the report pipe into
 * an owned suspended runner or an error. launch_clean_bootstrap builds the command line, starts
 * the process under a guard, accepts the pipe, reads one frame and passes a runner report to
 * adopt_report. The result is held back until the bootstrap has exited; if that wait fails, an
 * adopted runner is ended and the wait's error is returned instead. Reported handles are bare
 * numbers until taken, so refused and adopted reports are cleaned up differently. Error texts come
 * from a table indexed by kind.
 */
#include "windows/runner/bootstrap.h"

#include <array>
#include <variant>

#include "base/quote.h"
#include "win32/command_line.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "windows/runner/boundary.h"
#include "windows/runner/deadline_read.h"

namespace quillmere::windows::runner {

using Kind = CleanBootstrapError::Kind;
using win32::DWORD;
using win32::Handle;

namespace {

struct Entry {
  std::string_view name;
  std::string_view text;  // empty: the carried error's text
};

// Built from the same list as the Kind enumerators, so a row's position is its kind's value;
// entry_of depends on that order.
constexpr Entry kEntries[] = {QM_CLEAN_BOOTSTRAP_ERROR_KINDS(QM_KIND_ENTRY)};

const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

// Owns the bootstrap's process while this call runs: unless the bootstrap
// has exited, it is ended with 125 when the call is left.
class BootstrapProcessGuard {
 public:
  explicit BootstrapProcessGuard(Handle process) : process_(std::move(process)) {}
  // One owner only: a second guard on the same process could end it while the first still counts
  // on it.
  BootstrapProcessGuard(const BootstrapProcessGuard&) = delete;
  BootstrapProcessGuard& operator=(const BootstrapProcessGuard&) = delete;
  ~BootstrapProcessGuard() { terminate(); }

  const Handle& process() const { return process_; }
  // The bootstrap ended by itself: only the handle is left to close.
  void exited() { process_.reset(); }
  // Does nothing once the handle has been reset, so after exited() the destructor has no effect.
  // The wait is bounded, so leaving the call cannot hang on a process that is slow to die.
  void terminate() {
    if (!process_) return;
    (void)win32::TerminateProcess(process_, 125);
    (void)win32::WaitForSingleObject(process_, kBootstrapExitWaitMs);
    process_.reset();
  }

 private:
  Handle process_;
};

// A report that is not adopted still names a suspended runner running as
// the sandbox account. It is ended when its process handle really names the
// reported process; values that do not are left as they are, since they
// may belong to something else in this process.
void end_reported_runner(const RunnerMessage::BootstrapRunner& report) {
  if (report.process_handle == 0) return;
  auto process = win32::take_handle_value(report.process_handle);
  if (!process) return;
  auto id = win32::GetProcessId(*process);
  // A failed id query and a reported id of zero count as a mismatch too: without two equal,
  // non-zero ids nothing is terminated.
  if (!id || report.process_id == 0 || *id != report.process_id) {
    // Not ours to close: back into the table as it was.
    (void)win32::SetHandleInformation(*process, HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                      HANDLE_FLAG_PROTECT_FROM_CLOSE);
    return;
  }
  (void)win32::TerminateProcess(*process, 125);
  (void)win32::WaitForSingleObject(*process, kBootstrapExitWaitMs);
  // When both reported values are equal, `process` already owns that handle, and taking it again
  // would close it twice.
  if (report.thread_handle != 0 && report.thread_handle != report.process_handle) {
    (void)win32::take_handle_value(report.thread_handle);  // closed as it goes
  }
}

using Outcome = CleanBootstrapResult<SuspendedRunner>;

// Step 5 for a bootstrap_runner message: the checks, then adoption.
Outcome adopt_report(const RunnerMessage::BootstrapRunner& report) {
  // The first failed check names the error: a report with process id 0 and an empty logon SID is
  // reported as process_id. Field and reason are string views, so they are given as literals that
  // outlive the call.
  std::optional<CleanBootstrapError> invalid;
  if (report.process_id == 0) {
    invalid = CleanBootstrapError::invalid_report("process_id", "must be non-zero");
  } else if (report.process_handle == 0) {
    invalid = CleanBootstrapError::invalid_report("process_handle", "must be non-zero");
  } else if (report.thread_handle == 0) {
    invalid = CleanBootstrapError::invalid_report("thread_handle", "must be non-zero");
  } else if (report.logon_sid.empty()) {
    invalid = CleanBootstrapError::invalid_report("logon_sid", "must be non-empty");
  } else if (report.logon_sid.find('\0') != std::string::npos) {
    // A std::string can carry a NUL in its middle, where code reading it as a C string would stop
    // and see a shorter SID.
    invalid = CleanBootstrapError::invalid_report("logon_sid", "must not contain NUL");
  }
  if (invalid) {
    // The handles are still plain numbers here, so nothing would clean them up by itself on
    // return.
    end_reported_runner(report);
    return Err(*invalid);
  }
  // The process handle is taken before the thread handle, so that a failure on the second still
  // leaves something to end the runner through.
  auto process = win32::take_handle_value(report.process_handle);
  if (!process) {
    return Err(CleanBootstrapError::invalid_report("process_handle", "must name a handle"));
  }
  auto thread = win32::take_handle_value(report.thread_handle);
  if (!thread) {
    // The process handle is ours now: end what it names before it closes.
    (void)win32::TerminateProcess(*process, 125);
    (void)win32::WaitForSingleObject(*process, kBootstrapExitWaitMs);
    return Err(CleanBootstrapError::invalid_report("thread_handle", "must name a handle"));
  }
  // The runner is still suspended, and both handles now belong to the result; whoever drops it
  // must end the process first if it is not wanted.
  return SuspendedRunner{report.logon_sid, std::move(*process), std::move(*thread),
                         report.process_id};
}

void end_suspended(SuspendedRunner& runner) {
  (void)win32::TerminateProcess(runner.process, 125);
  (void)win32::WaitForSingleObject(runner.process, kBootstrapExitWaitMs);
}

}  // namespace

std::string_view name_of(CleanBootstrapError::Kind kind) { return entry_of(kind).name; }

// Fills the kind's message with the fields that kind uses. InvalidReport with process_id and "must
// be non-zero" ends in "metadata: process_id (must be non-zero)".
std::string CleanBootstrapError::display() const {
  std::string_view text = entry_of(kind).text;
  std::string number = std::to_string(code);
  switch (kind) {
    case Kind::Pipe:
      return pipe.display();
    case Kind::Protocol:
      return protocol.display();
    case Kind::RemoteFailure: {
      std::string native = native_code_debug(failure.native_code);
      return fill(text, {diagnostic_name(failure.stage), diagnostic_name(failure.code), native,
                         failure.detail});
    }
    case Kind::InvalidProcessInformation:
    case Kind::ExitTimeout:
      return std::string(text);
    case Kind::UnexpectedMessage:
      return fill(text, {actual});
    case Kind::InvalidReport:
      return fill(text, {field, reason});
    case Kind::ExitWaitUnexpected: {
      std::string status = wait_status_text(code);
      return fill(text, {status});
    }
    // The kinds left here carry just a code. A new kind with fields of its own needs its own case,
    // or its message shows the code, 0 unless set.
    default:
      return fill(text, {number});
  }
}

std::string CleanBootstrapError::debug() const {
  std::string name(entry_of(kind).name);
  std::string number = std::to_string(code);
  switch (kind) {
    case Kind::Pipe:
      return name + "(" + pipe.debug() + ")";
    case Kind::Protocol:
      return name + "(" + protocol.debug() + ")";
    case Kind::RemoteFailure:
      return name + " { stage: " + std::string(diagnostic_name(failure.stage)) +
             ", code: " + std::string(diagnostic_name(failure.code)) +
             ", native_code: " + native_code_debug(failure.native_code) +
             ", detail: " + quoted(failure.detail) + " }";
    case Kind::InvalidProcessInformation:
    case Kind::ExitTimeout:
      return name;
    case Kind::ExitedBeforeReport:
      return name + " { exit_code: " + number + " }";
    case Kind::UnexpectedMessage:
      return name + " { actual: " + quoted(actual) + " }";
    case Kind::InvalidReport:
      return name + " { field: " + quoted(field) + ", reason: " + quoted(reason) + " }";
    // The plain decimal wait result, where display() gives the text from wait_status_text.
    case Kind::ExitWaitUnexpected:
      return name + " { result: " + number + " }";
    default:
      return name + " { code: " + number + " }";
  }
}

std::optional<ErrorRef> CleanBootstrapError::source() const {
  if (kind == Kind::Pipe) return pipe.source();
  return std::nullopt;
}

CleanBootstrapResult<std::u16string> bootstrap_command_line(const BootstrapArguments& arguments) {
  const std::pair<const NativeString*, std::string_view> paths[] = {
      {&arguments.runner_path, "runner_path"},
      {&arguments.working_directory, "working_directory"},
      {&arguments.credential_path, "credential_path"},
  };
  // The UTF-8 form is only a test and is thrown away; the paths go on the line as UTF-16. The
  // order of the table decides which bad path is named.
  for (const auto& [path, field] : paths) {
    if (!path->to_utf8()) {
      return Err(CleanBootstrapError::invalid_report(field, "path is not valid UTF-8"));
    }
  }
  // Apart from the mode switch the values carry no names, so their positions are the contract with
  // the started program. The process id is written in decimal: 4242 becomes "4242".
  const std::u16string line[] = {
      arguments.runner_path.to_utf16(),
      u"--quillmere-bootstrap",
      arguments.report_pipe_name,
      utf8_to_utf16(std::to_string(arguments.library_process_id)),
      arguments.credential_path.to_utf16(),
      utf8_to_utf16(arguments.credential_sha256),
      utf8_to_utf16(arguments.account_name),
      arguments.pipe_names.request,
      arguments.pipe_names.response,
      arguments.working_directory.to_utf16(),
  };
  return win32::join_command_line_quoted(line);
}

CleanBootstrapResult<SuspendedRunner> launch_clean_bootstrap(
    const NativeString& runner_path, const NativeString& working_directory,
    const NativeString& credential_path, std::string_view credential_sha256,
    std::string_view account_name, const RunnerPipeNames& names, std::u16string_view report_name,
    RunnerPipe report_pipe) {
  // The braces follow the member order of BootstrapArguments, which differs from the order on the
  // command line: the working directory is last in both, but the pipe names and credential are
  // grouped differently from the paths check.
  QM_ASSIGN_OR_RETURN(
      std::u16string command_line,
      bootstrap_command_line(
          {runner_path, std::u16string(report_name), win32::GetCurrentProcessId(), credential_path,
           std::string(credential_sha256), std::string(account_name), names, working_directory}));
  win32::StartupInfo startup;
  // No handles are inherited and the environment is the caller's own; the bootstrap gets the
  // report pipe by name, from its command line.
  auto started = win32::CreateProcessW(runner_path.to_utf16(), command_line, nullptr, nullptr,
                                       false, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                       nullptr, working_directory.to_utf16(), startup);
  if (!started) return Err(CleanBootstrapError::of(Kind::ProcessStart, started.error()));
  if (!started->hProcess || !started->hThread || started->dwProcessId == 0) {
    return Err(CleanBootstrapError::of(Kind::InvalidProcessInformation));
  }
  DWORD bootstrap_id = started->dwProcessId;
  // The bootstrap was not started suspended, so its thread handle has no further use.
  started->hThread.reset();
  // From here every return ends a bootstrap that has not exited, through the guard's destructor.
  BootstrapProcessGuard bootstrap(std::move(started->hProcess));

  // Needed for the sender that accept_runner_pipe takes; nothing below reads from the channel.
  ReadinessChannel ready;
  if (auto accepted =
          accept_runner_pipe(report_pipe, bootstrap_id, kRunnerPipeAcceptTimeout, ready.sender());
      !accepted) {
    CleanBootstrapError error = CleanBootstrapError::of(Kind::Pipe);
    error.pipe = accepted.error();
    return Err(error);
  }

  // Step 5, bounded like the accept.
  DeadlinePipeReader reader(report_pipe.handle(), deadline_after_ms(kBootstrapReportTimeoutMs));
  auto message = read_runner_frame(reader);
  // A starting value only: each branch below that goes on to the final wait replaces it.
  Outcome outcome = Err(CleanBootstrapError::of(Kind::ExitTimeout));
  if (!message) {
    CleanBootstrapError protocol = CleanBootstrapError::of(Kind::Protocol);
    protocol.protocol = message.error();
    if (timed_out(message.error())) return Err(protocol);  // the guard ends the bootstrap
    // A closed pipe often means the bootstrap is just exiting, so it gets a short grace to finish;
    // after other read errors its state is only polled. If it died with code 3, the caller then
    // sees ExitedBeforeReport with 3 instead of a bare end of file.
    bool closed = message.error().io_error.kind == RunnerIoError::Kind::UnexpectedEof;
    auto state =
        win32::WaitForSingleObject(bootstrap.process(), closed ? kClosedPipeExitGraceMs : 0);
    if (!state) return Err(CleanBootstrapError::of(Kind::ExitWait, state.error()));
    if (*state == WAIT_OBJECT_0) {
      auto code = win32::GetExitCodeProcess(bootstrap.process());
      if (!code) return Err(CleanBootstrapError::of(Kind::ExitCodeRead, code.error()));
      outcome = Err(CleanBootstrapError::of(Kind::ExitedBeforeReport, *code));
    } else if (*state == WAIT_TIMEOUT) {
      // Still running: the protocol error stands, provided the bootstrap exits within the final
      // wait.
      outcome = Err(protocol);
    } else {
      return Err(CleanBootstrapError::of(Kind::ExitWaitUnexpected, *state));
    }
  } else if (auto* report = message->get_if<RunnerMessage::BootstrapRunner>()) {
    // A successful outcome now owns a live process that closing its handles would not end, so each
    // failing path below has to end it.
    outcome = adopt_report(*report);
  } else if (auto* failed = message->get_if<RunnerMessage::Failed>()) {
    CleanBootstrapError error = CleanBootstrapError::of(Kind::RemoteFailure);
    error.failure = failed->failure;
    outcome = Err(error);
  } else {
    CleanBootstrapError error = CleanBootstrapError::of(Kind::UnexpectedMessage);
    // `actual` is a view and the error outlives `message`, so wire_tag must give text that does
    // not live inside the message.
    error.actual = message->wire_tag();
    outcome = Err(error);
  }

  // Error outcomes wait here too. A bootstrap that reports Failed and then hangs for 5000 ms
  // yields ExitTimeout, not RemoteFailure.
  auto exit = win32::WaitForSingleObject(bootstrap.process(), kBootstrapExitWaitMs);
  if (exit && *exit == WAIT_OBJECT_0) {
    // Must come before the return, or the guard would try to terminate a process that has already
    // exited.
    bootstrap.exited();
    return outcome;
  }
  // The outcome is discarded, and with it a suspended runner it held.
  if (outcome) end_suspended(*outcome);
  if (!exit) return Err(CleanBootstrapError::of(Kind::ExitWait, exit.error()));
  // The guard ends the bootstrap that is still running as this returns.
  if (*exit == WAIT_TIMEOUT) return Err(CleanBootstrapError::of(Kind::ExitTimeout));
  return Err(CleanBootstrapError::of(Kind::ExitWaitUnexpected, *exit));
}

}  // namespace quillmere::windows::runner
