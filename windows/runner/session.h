// The runner session: a launched runner carried through the readiness and
// spawn handshakes to a running command inside the job, then watched by the
// lifecycle dispatcher ("quillmere-windows-lifecycle") and, with a timeout,
// the timeout watchdog ("quillmere-windows-timeout"). Its end is the
// command's exit code or a typed error; a kill ends it with 1, a timeout
// with 124, every failure and an unfinished drop with 125.
//
//   QM_ASSIGN_OR_RETURN(auto session, run_runner_session(std::move(launch), request, modes,
//                                                        timeout));
//   std::optional<LifecycleEvent> event = session->lifecycle().receive();
//   auto code = finish_runner_session(*session, std::move(*event));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/result.h"
#include "policy/command.h"
#include "win32/file.h"
#include "windows/runner/boundary.h"
#include "windows/runner/channel.h"
#include "windows/runner/launch.h"
#include "windows/runner/records.h"
#include "windows/runner/session_error.h"
#include "windows/runner/streams.h"

namespace quillmere::windows::runner {

inline constexpr std::uint64_t kHandshakeTimeoutMs = 15000;

// One event from the dispatcher, at most one more from the watchdog.
struct LifecycleEvent {
  struct Exited {
    std::uint32_t exit_code = 0;
  };
  struct TimedOut {
    Result<void, RunnerBoundaryError> termination;
  };
  struct Error {
    RunnerSessionError error;
  };
  std::variant<Exited, TimedOut, Error> value;
};

using LifecycleChannel = Channel<LifecycleEvent>;

struct StandardStreamModes {
  StdioMode stdin_mode = StdioMode::Inherit;
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
};

class RunnerSession;

// Readiness, streams, spawn, membership, threads. Every failure ends the
// runner and its job with 125. `command` carries every field of the spawn
// request but the standard handles and the job handle.
Result<std::unique_ptr<RunnerSession>, RunnerSessionError> run_runner_session(
    RunnerLaunch launch, RunnerSpawnRequest command, StandardStreamModes modes,
    std::optional<std::chrono::nanoseconds> timeout);

// The final result once the caller received `event`: joins both threads
// first, so nothing of the session runs after it returns.
Result<std::uint32_t, RunnerSessionError> finish_runner_session(RunnerSession& session,
                                                                LifecycleEvent event);

// A kill: ends the job and the runner with 1 (LifecycleConsumed once the
// session is consumed).
Result<void, RunnerSessionError> terminate_runner_session(RunnerSession& session);

// Marks the session released, closes the stdin end, stops the watchdog and
// joins the dispatcher; thread panics are ignored.
void release_runner_session(RunnerSession& session);

class RunnerSession {
 public:
  RunnerSession(const RunnerSession&) = delete;
  RunnerSession& operator=(const RunnerSession&) = delete;
  // An unreleased session ends its runner with 125; both threads are joined.
  ~RunnerSession();

  std::uint32_t command_process_id() const { return command_process_id_; }
  LifecycleChannel& lifecycle() { return *lifecycle_; }
  const std::shared_ptr<RunnerBoundary>& boundary() const { return launch_.boundary; }
  // The host's ends of piped streams, for the process object to take.
  std::optional<win32::Handle>& stdin_parent() { return stdin_parent_; }
  std::optional<win32::Handle>& stdout_parent() { return stdout_parent_; }
  std::optional<win32::Handle>& stderr_parent() { return stderr_parent_; }
  bool released() const { return released_; }

  struct Thread;  // a session thread with what it shares with the session

 private:
  friend Result<std::unique_ptr<RunnerSession>, RunnerSessionError> run_runner_session(
      RunnerLaunch, RunnerSpawnRequest, StandardStreamModes,
      std::optional<std::chrono::nanoseconds>);
  friend Result<std::uint32_t, RunnerSessionError> finish_runner_session(RunnerSession&,
                                                                         LifecycleEvent);
  friend Result<void, RunnerSessionError> terminate_runner_session(RunnerSession&);
  friend void release_runner_session(RunnerSession&);

  RunnerSession() = default;
  // Signals and joins the watchdog; false when it had panicked.
  bool stop_watchdog();
  // Unblocks the dispatcher's read and joins it; false when it had panicked.
  bool stop_dispatcher();

  RunnerLaunch launch_;  // its pipes taken; its drop ends the boundary once more
  std::optional<win32::Handle> stdin_parent_, stdout_parent_, stderr_parent_;
  std::unique_ptr<LifecycleChannel> lifecycle_;
  std::unique_ptr<Thread> watchdog_;
  std::optional<Channel<std::monostate>::Sender> watchdog_cancel_;
  std::optional<std::uint32_t> final_status_;
  std::shared_ptr<std::atomic<bool>> timed_out_;
  std::unique_ptr<Thread> dispatcher_;
  std::uint32_t command_process_id_ = 0;
  bool released_ = false;
};

namespace testing {
// Session threads of this process still running.
int live_session_threads();
}  // namespace testing

}  // namespace quillmere::windows::runner
