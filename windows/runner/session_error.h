// The failure of a runner session: starting the runner, its handshakes, the
// command's lifecycle and its end. The errors of the pieces below the
// session (runner launch, standard streams, process boundary) are carried
// whole, whatever their type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/error_ref.h"
#include "base/foreign_error.h"
#include "windows/runner/protocol.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

// The runner's reserved exit codes for failures it could not report.
enum class RunnerExitCategory : std::uint8_t {
  Arguments = 125,
  InstalledIdentity = 126,
  RequestPipe = 127,
  ResponsePipe = 128,
  TransportAuthentication = 129,
};

std::string_view name_of(RunnerExitCategory category);

// The kinds of RunnerSessionError, one row each: name and message (empty: the carried error's).
#define QM_RUNNER_SESSION_ERROR_KINDS(X)                                                         \
  X(Launch, "")                                                                                  \
  X(StandardStream, "")                                                                          \
  X(Protocol, "")                                                                                \
  X(Boundary, "")                                                                                \
  X(RunnerFailure, "Windows command runner failed during {}/{} ({}): {}")                        \
  X(RunnerBootstrapFailure,                                                                      \
    "command runner failed during {} before the spawn handshake completed (Windows error {})")   \
  X(SpawnHandshakeTimeout, "timed out waiting for the authenticated runner spawn response")      \
  X(ReadinessHandshakeTimeout,                                                                   \
    "timed out waiting for the authenticated runner readiness response")                         \
  X(ResponsePeek,                                                                                \
    "authenticated runner response pipe failed while checking available data: Windows error {}") \
  X(ResponseClosed, "authenticated runner response pipe closed during the {} handshake")         \
  X(UnexpectedHandshakeMessage, "authenticated runner sent {} during the spawn handshake")       \
  X(UnexpectedReadinessMessage, "authenticated runner sent {} during the readiness handshake")   \
  X(UnexpectedLifecycleMessage, "authenticated runner sent {} during the command lifecycle")     \
  X(LifecycleClosed, "authenticated runner lifecycle channel closed without a terminal result")  \
  X(DispatcherStart, "failed to create the runner lifecycle dispatcher: {}")                     \
  X(WatchdogStart, "failed to create the command timeout watchdog: {}")                          \
  X(DispatcherPanic, "authenticated runner lifecycle dispatcher panicked")                       \
  X(WatchdogPanic, "timeout watchdog panicked")                                                  \
  X(RunnerExitTimeout,                                                                           \
    "the authenticated command runner did not exit after reporting command completion")          \
  X(RunnerExitMismatch,                                                                          \
    "authenticated command runner exited with code {} after reporting success")                  \
  X(TimedOut, "the sandboxed command exceeded its prepared timeout")                             \
  X(LifecycleConsumed, "the sandboxed command lifecycle was already consumed")

struct RunnerSessionError {
  enum class Kind : std::uint8_t { QM_RUNNER_SESSION_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::LifecycleClosed;
  // Launch, StandardStream, Boundary, and the thread-start error of
  // DispatcherStart and WatchdogStart.
  ForeignError inner;
  RunnerFrameError protocol;                                    // Protocol
  WindowsRunnerFailure failure;                                 // RunnerFailure
  RunnerExitCategory category = RunnerExitCategory::Arguments;  // RunnerBootstrapFailure
  std::optional<std::uint32_t> native_code;                     // RunnerBootstrapFailure
  std::uint32_t code = 0;   // ResponsePeek: the Windows error; RunnerExitMismatch: the exit code
  std::string_view phase;   // ResponseClosed: "readiness" or "spawn"
  std::string_view actual;  // the Unexpected*Message variants: the wire tag

  static RunnerSessionError of(Kind kind) {
    RunnerSessionError out;
    out.kind = kind;
    return out;
  }
  template <class E>
  static RunnerSessionError carrying(Kind kind, E&& error) {
    RunnerSessionError out = of(kind);
    out.inner = ForeignError(std::forward<E>(error));
    return out;
  }
  static RunnerSessionError from_protocol(RunnerFrameError error) {
    RunnerSessionError out = of(Kind::Protocol);
    out.protocol = std::move(error);
    return out;
  }
  static RunnerSessionError runner_failure(WindowsRunnerFailure failure) {
    RunnerSessionError out = of(Kind::RunnerFailure);
    out.failure = std::move(failure);
    return out;
  }

  std::string display() const;
  std::string debug() const;
  // Launch: the launch error's own source; DispatcherStart and
  // WatchdogStart: the system error; the others none. (The frame error of
  // Protocol gives its cause as text only: protocol.source().)
  std::optional<ErrorRef> source() const;
};

std::string_view name_of(RunnerSessionError::Kind kind);

}  // namespace quillmere::windows::runner
