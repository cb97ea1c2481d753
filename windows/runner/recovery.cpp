#include "windows/runner/recovery.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "win32/constants.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/time.h"

namespace quillmere::windows::runner {

using win32::DWORD;

namespace {

std::atomic<int> g_live_recovery_threads{0};

constexpr DWORD kPassPauseMs = 1000;
constexpr DWORD kLongestPauseMs = 60000;

// One pass over the job and the runner: true when both are done.
bool end_job_and_runner(const RunnerBoundary& boundary) {
  bool job_done = static_cast<bool>(boundary.terminate(125));
  const win32::Handle& runner = boundary.runner_process();
  auto state = win32::WaitForSingleObject(runner, 0);
  if (!state) return false;
  if (*state == WAIT_TIMEOUT) {
    if (!win32::TerminateProcess(runner, 125)) return false;
    auto ended = win32::WaitForSingleObject(runner, 5000);
    if (!ended || *ended != WAIT_OBJECT_0) return false;
  } else if (*state != WAIT_OBJECT_0) {
    return false;
  }
  if (!win32::GetExitCodeProcess(runner)) return false;
  return job_done;
}

void boundary_recovery_thread(RunnerRecoveryRecord record) {
  DWORD pause = kPassPauseMs;
  while (true) {
    win32::Sleep(pause);
    // A record without a boundary has nothing left to end.
    bool ended = !record.boundary || end_job_and_runner(*record.boundary);
    if (ended) {
      if (finish_boundary_recovery(record)) return;
      // Only the named-pipe restore is left: retried ever less often.
      pause = std::min(pause * 2, kLongestPauseMs);
    }
  }
}

}  // namespace

bool finish_boundary_recovery(RunnerRecoveryRecord& record) {
  if (record.session) {
    release_runner_session(*record.session);
    record.session.reset();
  }
  record.boundary.reset();
  record.route_registration.reset();
  record.filesystem_enforcement.reset();
  if (record.local_ipc_pipe_grant) {
    if (!release_named_pipe_acls(*record.local_ipc_pipe_grant)) return false;
    record.local_ipc_pipe_grant.reset();
  }
  if (record.lifetime_lock) {
    record.lifetime_lock->release();
    record.lifetime_lock.reset();
  }
  record.released = true;
  return true;
}

void recover_runner_boundary(RunnerRecoveryRecord record) {
  bool ended = !record.boundary || static_cast<bool>(terminate_runner(*record.boundary, 125));
  if (ended && finish_boundary_recovery(record)) return;
  ++g_live_recovery_threads;
  try {
    std::thread([record = std::move(record)]() mutable {
      (void)win32::SetThreadDescription(win32::GetCurrentThread(),
                                        u"quillmere-windows-boundary-recovery");
      boundary_recovery_thread(std::move(record));
      --g_live_recovery_threads;
    }).detach();
  } catch (const std::system_error&) {
    // The record goes here: its parts release themselves as they drop.
    --g_live_recovery_threads;
  }
}

namespace testing {
int live_recovery_threads() { return g_live_recovery_threads.load(); }
}  // namespace testing

}  // namespace quillmere::windows::runner
