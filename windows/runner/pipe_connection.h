// Both runner pipes connected by the one runner process: an accept worker per
// pipe is ready before the suspended runner is resumed, and a failed
// connection is explained by the runner's own fate (still running, ended with
// one of its reserved failure codes, or ended otherwise).
#pragma once

#include "win32/file.h"
#include "windows/runner/launch_error.h"
#include "windows/runner/pipe.h"
#include "windows/runner/process_guard.h"

namespace quillmere::windows::runner {

// Nothing for a connected pipe; else the pipe error itself while the runner
// still runs, or what its exit code says once it has ended.
RunnerLaunchResult<void> runner_exit_status(const win32::Handle& runner_process,
                                            const RunnerPipeResult<void>& outcome,
                                            RunnerPipeDirection direction);

// Starts the two accept workers, waits for both to be ready, resumes the
// runner's primary thread and waits for both outcomes; the request pipe's
// failure is reported before the response pipe's. Every thread started here
// has ended when it returns.
RunnerLaunchResult<void> connect_runner_pipes(const RunnerProcessGuard& runner,
                                              const RunnerPipe& request, const RunnerPipe& response,
                                              ReadinessChannel& request_ready,
                                              ReadinessChannel& response_ready);

// connect_runner_pipes with readiness channels of its own.
RunnerLaunchResult<void> wait_runner_pipe_connections(const RunnerProcessGuard& runner,
                                                      const RunnerPipe& request,
                                                      const RunnerPipe& response);

}  // namespace quillmere::windows::runner
