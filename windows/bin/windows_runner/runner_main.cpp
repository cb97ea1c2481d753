/*
 * Takes one run of the command runner from its arguments to its exit code. Normal mode opens the
 * two pipes, verifies the installed manifest, reads the parent's identity frame, authenticates the
 * parent and answers Ready. Only then does it read a spawn request, launch the command under a
 * restricted token and send Spawned, then Exited. Authentication needs the manifest and the
 * parent's handles, and the token needs the authenticated account, so this order is fixed. Before
 * the response pipe is open, failures go to standard error and the exit code; later ones go out as
 * a Failed frame while the pipe still takes writes.
 */
#include "windows/bin/windows_runner/runner_main.h"

#include <optional>
#include <string>
#include <utility>

#include "windows/bin/windows_runner/bootstrap.h"
#include "windows/bin/windows_runner/restricted_launch.h"
#include "windows/bin/windows_runner/restricted_token.h"
#include "windows/runner/protocol.h"

namespace quillmere::windows::runner_program {

namespace {

using Kind = RunnerAuthenticationError::Kind;

// Shared by argument errors, spawn failures and authentication failures sent as a frame, so the
// code alone does not tell these apart.
constexpr std::uint32_t kFailureExit = 125;

std::string program_line(std::string_view text) {
  return std::string(kRunnerProgramName) + ": " + std::string(text) + "\n";
}

// The native code of a frame error: the operating-system code of the I/O
// error beneath it.
std::optional<std::uint32_t> frame_native_code(const runner::RunnerFrameError& error) {
  switch (error.kind) {
    case runner::RunnerFrameError::Kind::LengthRead:
    case runner::RunnerFrameError::Kind::PayloadRead:
    case runner::RunnerFrameError::Kind::Write:
      // An I/O error of another kind gives no code, so its `code` field is not passed on as an
      // operating-system error.
      if (error.io_error.kind == runner::RunnerIoError::Kind::Os) return error.io_error.code;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Takes a handle the parent placed here; an unusable value gives a handle
// that every call refuses as invalid.
win32::Handle take_parent_handle(runner::RunnerHandleValue value) {
  auto taken = win32::take_handle_value(value);
  return taken ? std::move(*taken) : win32::Handle();
}

// The spawn phase: from the request to the last report. Exit code 0 once
// `exited` is written, 125 otherwise; every failure is reported once.
std::uint32_t serve_spawn_request(const win32::Handle& request_pipe,
                                  const win32::Handle& response_pipe,
                                  const AuthenticatedRunnerAccount& account,
                                  std::string_view owner_sid, const win32::Handle& parent_token,
                                  StandardErrorSink standard_error) {
  auto received = runner::read_runner_frame(request_pipe);
  if (!received) {
    // Refers into `received`, which stays alive until the report is written.
    const runner::RunnerFrameError& error = received.error();
    report_spawn_failure(response_pipe,
                         runner::WindowsRunnerFailure{runner::RunnerStage::Request,
                                                      runner::RunnerFailureCode::RequestFrame,
                                                      frame_native_code(error), error.display()},
                         standard_error);
    return kFailureExit;
  }
  // Points into `received`. The launch below moves the request out of it, so nothing may read the
  // request after that.
  auto* spawn = received->get_if<runner::RunnerMessage::Spawn>();
  if (spawn == nullptr) {
    runner::RunnerFrameError unexpected =
        runner::RunnerFrameError::unexpected_message("initial spawn request", *received);
    report_spawn_failure(response_pipe,
                         runner::WindowsRunnerFailure{runner::RunnerStage::Request,
                                                      runner::RunnerFailureCode::RequestFrame,
                                                      std::nullopt, unexpected.display()},
                         standard_error);
    return kFailureExit;
  }
  runner::RunnerSpawnRequest& request = spawn->request;
  // A set result means a mismatch. Checking here stops a request for the other account before any
  // token is built or process started.
  if (auto mismatch = runner::check_requested_account(request, account.account)) {
    report_spawn_failure(response_pipe, *mismatch, standard_error);
    return kFailureExit;
  }
  auto fail = [&](const runner::WindowsRunnerFailure& failure) {
    report_spawn_failure(response_pipe, failure, standard_error);
    return kFailureExit;
  };

  // Declared in reverse order of release: the command goes first, then the
  // token, then the handles the parent placed here.
  ParentSuppliedHandles held;
  // The host's logon SIDs, read from the token it placed here.
  auto caller_logon_sids = token_logon_sid_texts(parent_token);
  if (!caller_logon_sids) return fail(caller_logon_sids.error().failure());
  // Must come before the launch, which consumes the request these SIDs are read from. The account
  // and owner SIDs come from authentication and the manifest, not from the request.
  auto token =
      build_restricted_token(request.capability_sids, request.strict_local_ipc, request.route_sid,
                             account.sid, owner_sid, *caller_logon_sids);
  if (!token) return fail(token.error().failure());
  auto child = launch_restricted_process(*token, std::move(request), held);
  if (!child) return fail(child.error().failure());

  // Sent before the wait, so the parent learns the process id while the command is still running.
  if (auto spawned = runner::write_runner_frame(
          response_pipe, runner::RunnerMessage::Spawned{child->process_id()});
      !spawned) {
    // The unreaped command ends with the record.
    return fail(runner::WindowsRunnerFailure{runner::RunnerStage::Process,
                                             runner::RunnerFailureCode::ResponseFrame, std::nullopt,
                                             spawned.error().display()});
  }
  auto exit_code = wait_for_child(*child);
  // Spawned has already gone out by now, so a parent can receive Failed after Spawned as well as
  // instead of it.
  if (!exit_code) return fail(exit_code.error().failure());
  // The command's own exit code travels only in this frame. A command that ends with 3 gives
  // Exited{3}, while the runner itself returns 0.
  if (auto exited =
          runner::write_runner_frame(response_pipe, runner::RunnerMessage::Exited{*exit_code});
      !exited) {
    // No Failed frame is tried here, since the pipe has just refused a write.
    standard_error(std::string(kRunnerProgramName) +
                   ": failed to report process exit: " + exited.error().display() + "\n");
    return kFailureExit;
  }
  return 0;
}

}  // namespace

std::uint32_t runner_main(std::span<const NativeString> arguments,
                          StandardErrorSink standard_error) {
  // Drops the program name. The check is needed because subspan(1) on an empty span is undefined;
  // an empty list goes on to normal mode, which refuses it for missing pipe arguments.
  if (!arguments.empty()) arguments = arguments.subspan(1);
  if (!arguments.empty() && arguments.front().wtf8() == kBootstrapSwitch) {
    BootstrapOutcome outcome = run_bootstrap(arguments.subspan(1));
    switch (outcome.kind) {
      case BootstrapOutcome::Kind::RunnerReported:
        return 0;
      case BootstrapOutcome::Kind::FailureReported:
        return kFailureExit;
      case BootstrapOutcome::Kind::Unreported:
        standard_error(std::string(kRunnerProgramName) + " bootstrap: " + outcome.error->debug() +
                       "\n");
        return kFailureExit;
    }
  }
  // The program name is already gone, so normal mode finds the request pipe at index 0 and the
  // response pipe at index 1.
  return run_normal_mode(arguments, standard_error);
}

std::uint32_t run_normal_mode(std::span<const NativeString> arguments,
                              StandardErrorSink standard_error) {
  auto refuse = [&](Kind kind) {
    standard_error(program_line(RunnerAuthenticationError::of(kind).display()));
    return kFailureExit;
  };
  // Both count checks come before the indexing below, which relies on exactly two arguments.
  if (arguments.size() < 2) return refuse(Kind::PipeArgumentsMissing);
  if (arguments.size() > 2) return refuse(Kind::UnexpectedArgument);
  if (!arguments[0].is_unicode() || !arguments[1].is_unicode()) {
    return refuse(Kind::PipeArgumentNotUnicode);
  }

  // Used while there is no response pipe to carry a frame. The exit code then holds the category
  // and, where it fits, the Windows code.
  auto unreported = [&](const RunnerAuthenticationError& error) {
    standard_error(program_line(error.display()));
    return unreported_exit_code(error);
  };
  auto request_pipe = open_runner_pipe(arguments[0], PipeDirection::Read);
  if (!request_pipe) return unreported(request_pipe.error());
  auto response_pipe = open_runner_pipe(arguments[1], PipeDirection::Write);
  if (!response_pipe) {
    // Lets go of the request pipe before the error line is written, not at the end of the
    // function.
    request_pipe->reset();
    return unreported(response_pipe.error());
  }

  // From here on the response pipe is open, so failures are sent to the parent as frames.
  auto fail = [&](const RunnerAuthenticationError& error) {
    return report_authentication_failure(*response_pipe, error, standard_error);
  };
  auto manifest = verify_installed_manifest();
  if (!manifest) return fail(manifest.error());

  auto identity = runner::read_runner_frame(*request_pipe);
  if (!identity) {
    return fail(RunnerAuthenticationError::with_source(Kind::ParentIdentityReadFailed,
                                                       identity.error().display()));
  }
  // The first frame has to be the parent's identity; any other message is refused by its wire tag.
  // The pointer refers into `identity`, which must outlive the reads below.
  const auto* parent = identity->get_if<runner::RunnerMessage::ParentIdentity>();
  if (parent == nullptr) {
    return fail(RunnerAuthenticationError::with_source(Kind::ParentIdentityExpected,
                                                       std::string(identity->wire_tag())));
  }
  // Used for authentication and for the host's logon SIDs, kept open until the
  // runner ends.
  win32::Handle parent_process = take_parent_handle(parent->process_handle);
  // An unusable handle value is not rejected here: it becomes an invalid handle, and the failure
  // appears when authentication uses it.
  win32::Handle parent_token = take_parent_handle(parent->token_handle);
  auto account =
      authenticate_parent(*manifest, *request_pipe, *response_pipe, parent_process, parent_token);
  if (!account) return fail(account.error());

  // Ready tells the parent that authentication passed, so it must not move above that check. If it
  // cannot be written, the same pipe could not carry a Failed frame either, so only standard error
  // is used.
  if (auto ready = runner::write_runner_frame(*response_pipe, runner::RunnerMessage::Ready{});
      !ready) {
    standard_error(std::string(kRunnerProgramName) +
                   ": failed to report authenticated readiness: " + ready.error().display() + "\n");
    return kFailureExit;
  }
  return serve_spawn_request(*request_pipe, *response_pipe, *account, manifest->owner_sid,
                             parent_token, standard_error);
}

std::uint32_t report_authentication_failure(const win32::Handle& response_pipe,
                                            const RunnerAuthenticationError& error,
                                            StandardErrorSink standard_error) {
  auto written =
      runner::write_runner_frame(response_pipe, runner::RunnerMessage::Failed{error.failure()});
  // With the frame delivered the parent has the full error, so the plain 125 is enough. Otherwise
  // the category is returned, for example 129 for an account that is not a sandbox account.
  if (written) return kFailureExit;
  standard_error(std::string(kRunnerProgramName) + ": failed to report bootstrap failure " +
                 error.display() + ": " + written.error().display() + "\n");
  return error.exit_category();
}

std::uint32_t unreported_exit_code(const RunnerAuthenticationError& error) {
  switch (error.kind) {
    case Kind::PipeOpenFailed:
    case Kind::PipeServerPidQuery:
    case Kind::ParentProcessHandleInvalid:
    case Kind::ParentTokenUnreadable:
    case Kind::RunnerTokenOpenFailed:
    case Kind::TokenUserReadFailed:
    case Kind::TokenUserFormatFailed:
      // The code fills the low 16 bits, so a larger one would spill into the category above it.
      // 0x80070005 therefore falls through to the bare category.
      if (error.code <= 0xFFFFu) {
        // A pipe-open error takes its category from the direction, 127 for reading and 128 for
        // writing. Opening the request pipe with error 2 gives 0xCF000000 + 0x7F0000 + 2 =
        // 0xCF7F0002.
        std::uint32_t category = error.kind == Kind::PipeOpenFailed ? error.exit_category() : 129;
        return 0xCF000000u + category * 65536u + error.code;
      }
      break;
    default:
      break;
  }
  return error.exit_category();
}

void report_spawn_failure(const win32::Handle& response_pipe,
                          const runner::WindowsRunnerFailure& failure,
                          StandardErrorSink standard_error) {
  auto written = runner::write_runner_frame(response_pipe, runner::RunnerMessage::Failed{failure});
  if (written) return;
  // Puts the failure before the write error that kept it off the pipe, so both causes are in one
  // line. Callers choose the exit code themselves.
  standard_error(std::string(kRunnerProgramName) + ": failed to report " +
                 std::string(runner::diagnostic_name(failure.stage)) + "/" +
                 std::string(runner::diagnostic_name(failure.code)) + " (" +
                 runner::native_code_debug(failure.native_code) + "): " + failure.detail + ": " +
                 written.error().display() + "\n");
}

runner::WindowsRunnerFailure account_mismatch_failure() {
  runner::RunnerSpawnRequest online;
  online.account = runner::SandboxAccountKind::Online;
  // Runs the real check on two differing accounts, so the result matches what a live mismatch
  // reports. The dereference relies on them differing, as equal accounts would give an empty
  // result.
  return *runner::check_requested_account(online, runner::SandboxAccountKind::Offline);
}

}  // namespace quillmere::windows::runner_program
