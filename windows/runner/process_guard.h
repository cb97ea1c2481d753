// Ends a suspended runner that the launch gives up: until the launch marks
// it finished, dropping the guard terminates the runner with 125 and waits
// up to 5000 ms for it; in every case it closes the runner's process and
// primary-thread handles.
#pragma once

#include <cstdint>

#include "win32/constants.h"
#include "win32/file.h"
#include "win32/process.h"

namespace quillmere::windows::runner {

class RunnerProcessGuard {
 public:
  RunnerProcessGuard(win32::Handle process, win32::Handle thread, std::uint32_t process_id)
      : process_(std::move(process)), thread_(std::move(thread)), process_id_(process_id) {}
  RunnerProcessGuard(const RunnerProcessGuard&) = delete;
  RunnerProcessGuard& operator=(const RunnerProcessGuard&) = delete;
  ~RunnerProcessGuard() {
    if (!finished_ && process_) {
      (void)win32::TerminateProcess(process_, 125);
      (void)win32::WaitForSingleObject(process_, 5000);
    }
  }

  const win32::Handle& process() const { return process_; }
  const win32::Handle& thread() const { return thread_; }
  std::uint32_t process_id() const { return process_id_; }
  // From now on the runner's end belongs to its boundary.
  void mark_finished() { finished_ = true; }

 private:
  win32::Handle process_;
  win32::Handle thread_;
  std::uint32_t process_id_;
  bool finished_ = false;
};

}  // namespace quillmere::windows::runner
