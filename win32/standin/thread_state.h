// The stand-in's record of a thread, for the cancellation of its blocking
// calls. A blocking call of the layer registers with its thread for its
// whole length and waits through BlockingCall::wait, which also watches the
// thread's wake-up descriptor; a cancellation marks the registered call and
// signals that descriptor, so it is never lost between a check and the
// block, and it only ever ends the call that was registered when it came.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "win32/error.h"
#include "win32/standin/kernel_object.h"

namespace quillmere::win32::standin {

class ThreadState {
 public:
  ThreadState();
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The calling thread's record (made on first use, kept by its handles).
  static const std::shared_ptr<ThreadState>& current();

  // True when a blocking call was registered (and is now cancelled).
  bool cancel();

  // An asynchronous procedure call for the thread's next alertable wait.
  void queue(void (*routine)(std::uintptr_t), std::uintptr_t data);
  // Runs the queued calls; true when there was one.
  bool run_queued();
  // Waits up to `milliseconds` for a call to be queued.
  void wait_for_queued(int milliseconds);

 private:
  friend class BlockingCall;
  std::mutex mutex_;
  bool pending_ = false;    // a blocking call is registered
  bool cancelled_ = false;  // ... and has been cancelled
  int wake_fd_ = -1;        // an eventfd, readable once a cancellation came
  std::vector<std::pair<void (*)(std::uintptr_t), std::uintptr_t>> queued_;
  int queued_fd_ = -1;  // an eventfd, readable while calls are queued
};

// One blocking call of the current thread, registered while it lives.
class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Waits until `fd` reports one of `events` (poll bits; the bits reported
  // are returned), or fails with ERROR_OPERATION_ABORTED once the call is
  // cancelled.
  Win32Result<short> wait(int fd, short events);

 private:
  ThreadState& state_;
};

// A real thread handle's object.
class ThreadObject final : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
  ThreadState& state() const { return *state_; }

 private:
  std::shared_ptr<ThreadState> state_;
};

}  // namespace quillmere::win32::standin
