// The failure of a runner launch: from the re-check of the installed runner
// to the parent-identity frame, in the order of the steps that raise them.
// The errors of the pieces below (bootstrap, job, pipes, boundary, installed
// resources, frames) are carried whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/error_ref.h"
#include "base/foreign_error.h"
#include "win32/error.h"
#include "windows/runner/boundary.h"
#include "windows/runner/pipe.h"
#include "windows/runner/protocol.h"
#include "windows/runner/session_error.h"

namespace quillmere::windows::runner {

// The kinds of RunnerLaunchError, one row each: name and message (empty: the carried error's).
#define QM_RUNNER_LAUNCH_ERROR_KINDS(X)                                                           \
  X(Bootstrap, "")                                                                                \
  X(Job, "")                                                                                      \
  X(Pipe, "")                                                                                     \
  X(Boundary, "")                                                                                 \
  X(RunnerResource, "")                                                                           \
  X(ProcessDescriptorParse,                                                                       \
    "failed to parse the protected runner process descriptor: Windows error {}")                  \
  X(ProcessDescriptorInspect,                                                                     \
    "failed to inspect the protected runner process descriptor: Windows error {}")                \
  X(ProcessDescriptorApply, "failed to apply the protected {} descriptor: Windows error {}")      \
  X(ProcessDescriptorReadBack,                                                                    \
    "failed to read back the protected {} descriptor: Windows error {}")                          \
  X(ProcessDescriptorMismatch, "protected {} descriptor differs after Windows read-back")         \
  X(Resume, "failed to resume the hardened command runner: Windows error {}")                     \
  X(ParentIdentityProcessHandle,                                                                  \
    "failed to duplicate the query-only parent process handle into the runner: Windows error {}") \
  X(ParentIdentityTokenOpen,                                                                      \
    "failed to open the parent token for query-only runner authentication: Windows error {}")     \
  X(ParentIdentityTokenHandle,                                                                    \
    "failed to duplicate the query-only parent token handle into the runner: Windows error {}")   \
  X(ParentIdentityFrame, "")                                                                      \
  X(PipeAcceptWorkerMissing, "the {} runner-pipe accept worker stopped before becoming ready")    \
  X(PipeAcceptWorkerPanic, "the {} runner-pipe accept worker panicked")                           \
  X(RunnerConnectWait,                                                                            \
    "waiting for the command runner before {} pipe connection failed: Windows error {}")          \
  X(RunnerConnectWaitUnexpected,                                                                  \
    "waiting for the command runner before {} pipe connection returned unexpected status {}")     \
  X(RunnerConnectExitCode,                                                                        \
    "failed to read command-runner exit code before {} pipe connection: Windows error {}")        \
  X(RunnerBootstrapFailure,                                                                       \
    "command runner failed during {} before {} pipe connection (Windows error {})")               \
  X(RunnerExitedBeforePipeConnect,                                                                \
    "command runner exited with unexpected code {} before {} pipe connection")                    \
  X(RequestPipeUnavailable, "authenticated runner request pipe is no longer available")           \
  X(ResponsePipeUnavailable, "authenticated runner response pipe is no longer available")         \
  X(DesktopAccess,                                                                                \
    "failed to let the command runner use the host's window station and desktop: Windows error "  \
    "{}")

struct RunnerLaunchError {
  enum class Kind : std::uint8_t { QM_RUNNER_LAUNCH_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::Resume;
  ForeignError inner;            // Bootstrap (a CleanBootstrapError), RunnerResource
  JobObjectError job;            // Job
  RunnerPipeError pipe;          // Pipe
  RunnerBoundaryError boundary;  // Boundary
  RunnerFrameError frame;        // ParentIdentityFrame
  // The Windows code; the wait status of RunnerConnectWaitUnexpected; the
  // exit code of RunnerExitedBeforePipeConnect.
  win32::DWORD code = 0;
  std::string_view object;  // "runner process" or "runner primary thread"
  RunnerPipeDirection direction = RunnerPipeDirection::Request;
  RunnerExitCategory stage = RunnerExitCategory::Arguments;  // RunnerBootstrapFailure
  std::optional<std::uint32_t> native_code;                  // RunnerBootstrapFailure

  static RunnerLaunchError of(Kind kind, win32::DWORD code = 0) {
    RunnerLaunchError error;
    error.kind = kind;
    error.code = code;
    return error;
  }
  static RunnerLaunchError on_object(Kind kind, std::string_view object, win32::DWORD code = 0) {
    RunnerLaunchError error = of(kind, code);
    error.object = object;
    return error;
  }
  static RunnerLaunchError on_pipe(Kind kind, RunnerPipeDirection direction,
                                   win32::DWORD code = 0) {
    RunnerLaunchError error = of(kind, code);
    error.direction = direction;
    return error;
  }
  static RunnerLaunchError from(JobObjectError job) {
    RunnerLaunchError error = of(Kind::Job);
    error.job = job;
    return error;
  }
  static RunnerLaunchError from(RunnerPipeError pipe) {
    RunnerLaunchError error = of(Kind::Pipe);
    error.pipe = pipe;
    return error;
  }
  static RunnerLaunchError from(RunnerBoundaryError boundary) {
    RunnerLaunchError error = of(Kind::Boundary);
    error.boundary = boundary;
    return error;
  }
  static RunnerLaunchError from_frame(RunnerFrameError frame) {
    RunnerLaunchError error = of(Kind::ParentIdentityFrame);
    error.frame = std::move(frame);
    return error;
  }
  template <class E>
  static RunnerLaunchError carrying(Kind kind, E&& inner) {
    RunnerLaunchError error = of(kind);
    error.inner = ForeignError(std::forward<E>(inner));
    return error;
  }

  std::string display() const;
  std::string debug() const;
  // Bootstrap, Pipe, RunnerResource: the wrapped error's own source; the
  // others none. (The frame error of ParentIdentityFrame gives its cause as
  // text only: frame.source().)
  std::optional<ErrorRef> source() const;
};

std::string_view name_of(RunnerLaunchError::Kind kind);

template <class T>
using RunnerLaunchResult = Result<T, RunnerLaunchError>;

// The runner's fate read from its exit code, for a pipe that failed after
// the runner had exited: a category of 125 to 129 (the code itself, or
// (c >> 16) & 0xFF of a code of the 0xCF000000 form, whose low 16 bits are
// then the Windows code) is a failure the runner reserved for itself;
// anything else is an unexpected exit.
RunnerLaunchError classify_runner_exit(RunnerPipeDirection direction, std::uint32_t exit_code);

}  // namespace quillmere::windows::runner
