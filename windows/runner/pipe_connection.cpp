/*
 * Connects the request and response pipes of one launch to a runner that starts out suspended, and
 * turns a failed accept into an error that reflects what became of that process. Each pipe is
 * accepted on its own worker thread; the runner is resumed only after both workers have signalled
 * readiness, and no outcome is read before its worker is joined. A failed outcome then goes
 * through runner_exit_status, which either passes the pipe error on or replaces it with a verdict
 * drawn from the exit code.
 */
#include "windows/runner/pipe_connection.h"

#include <atomic>
#include <optional>
#include <thread>

#include "win32/constants.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace quillmere::windows::runner {

using Kind = RunnerLaunchError::Kind;
using win32::DWORD;

RunnerLaunchResult<void> runner_exit_status(const win32::Handle& runner_process,
                                            const RunnerPipeResult<void>& outcome,
                                            RunnerPipeDirection direction) {
  if (outcome) return {};
  // A timeout of 0 makes this a poll. The exit code is read only after the process is signalled,
  // since a running process would report STILL_ACTIVE instead.
  auto state = win32::WaitForSingleObject(runner_process, 0);
  if (!state)
    return Err(RunnerLaunchError::on_pipe(Kind::RunnerConnectWait, direction, state.error()));
  if (*state == WAIT_TIMEOUT) return Err(RunnerLaunchError::from(outcome.error()));
  if (*state != WAIT_OBJECT_0) {
    return Err(RunnerLaunchError::on_pipe(Kind::RunnerConnectWaitUnexpected, direction, *state));
  }
  auto code = win32::GetExitCodeProcess(runner_process);
  if (!code)
    return Err(RunnerLaunchError::on_pipe(Kind::RunnerConnectExitCode, direction, code.error()));
  return Err(classify_runner_exit(direction, *code));
}

namespace {

// One accept worker: its outcome, or that it ended by an unhandled fault.
struct Worker {
  std::optional<RunnerPipeResult<void>> outcome;
  std::atomic<bool> panicked{false};
  // Declared last, so destroyed first: the jthread joins before the outcome and the flag that its
  // lambda writes through `this` are gone.
  std::jthread thread;

  void start(const RunnerPipe& pipe, DWORD process_id, ReadinessChannel::Sender ready) {
    // Captures `this` and the pipe by reference, so neither may move or go away before the thread
    // ends.
    thread = std::jthread([this, &pipe, process_id, ready = std::move(ready)]() mutable {
      try {
        outcome = accept_runner_pipe(pipe, process_id, kRunnerPipeAcceptTimeout, std::move(ready));
      } catch (...) {
        panicked = true;
      }
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

RunnerLaunchResult<void> connect_runner_pipes(const RunnerProcessGuard& runner,
                                              const RunnerPipe& request, const RunnerPipe& response,
                                              ReadinessChannel& request_ready,
                                              ReadinessChannel& response_ready) {
  // Declared after the channels, so that leaving the scope joins both
  // workers before anything they use goes.
  Worker request_worker, response_worker;
  request_worker.start(request, runner.process_id(), request_ready.sender());
  response_worker.start(response, runner.process_id(), response_ready.sender());
  // An empty receive means that no signal came; the runner is then never resumed, and both workers
  // are still joined on the way out.
  if (!request_ready.receive()) {
    return Err(
        RunnerLaunchError::on_pipe(Kind::PipeAcceptWorkerMissing, RunnerPipeDirection::Request));
  }
  if (!response_ready.receive()) {
    return Err(
        RunnerLaunchError::on_pipe(Kind::PipeAcceptWorkerMissing, RunnerPipeDirection::Response));
  }
  if (auto resumed = win32::ResumeThread(runner.thread()); !resumed) {
    return Err(RunnerLaunchError::of(Kind::Resume, resumed.error()));
  }
  request_worker.join();
  if (request_worker.panicked || !request_worker.outcome) {
    return Err(
        RunnerLaunchError::on_pipe(Kind::PipeAcceptWorkerPanic, RunnerPipeDirection::Request));
  }
  response_worker.join();
  if (response_worker.panicked || !response_worker.outcome) {
    return Err(
        RunnerLaunchError::on_pipe(Kind::PipeAcceptWorkerPanic, RunnerPipeDirection::Response));
  }
  // Both workers have ended here, so the runner's state is polled after both accepts are over.
  if (!*request_worker.outcome) {
    return runner_exit_status(runner.process(), *request_worker.outcome,
                              RunnerPipeDirection::Request);
  }
  return runner_exit_status(runner.process(), *response_worker.outcome,
                            RunnerPipeDirection::Response);
}

RunnerLaunchResult<void> wait_runner_pipe_connections(const RunnerProcessGuard& runner,
                                                      const RunnerPipe& request,
                                                      const RunnerPipe& response) {
  ReadinessChannel request_ready, response_ready;
  return connect_runner_pipes(runner, request, response, request_ready, response_ready);
}

}  // namespace quillmere::windows::runner
