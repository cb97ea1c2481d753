// The native side of one SandboxProcess: the launched child, its three
// detached standard streams, the cached exit status and a lifecycle that
// lets close end the command and wait for every operation in progress. Any
// thread may call any operation at any time (read stdout on one, stderr on
// another, write stdin on a third, wait or kill on a fourth); each runs on
// its caller's thread with the interpreter lock released by the caller.
//
//   std::shared_ptr<SandboxProcessState> state = SandboxProcessState::make(std::move(child));
//   QM_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, state->read_stream(kStdout, 4096));
//   QM_ASSIGN_OR_RETURN(ExitState status, state->wait());
//
// Locks: the process lock before the status lock; the three stream locks
// alone and never held across a read or write; the lifecycle lock alone.
// Each lock is poisoned when an operation fails unexpectedly while holding
// it, and from then on reports its own message.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "windows/backend_interface.h"

namespace quillmere::runtime {

// What a failed operation raises: QuillmereProcessError, QuillmereStreamError
// or MemoryError, with its message; Interrupted when the caller's interruption
// called it off (the caller has its own error to raise).
struct ProcessFailure {
  enum class Kind : std::uint8_t { Process, Stream, Memory, Interrupted };
  Kind kind = Kind::Process;
  std::string message;

  friend bool operator==(const ProcessFailure&, const ProcessFailure&) = default;
};

template <class T>
using ProcessOutcome = Result<T, ProcessFailure>;

// Unknown until the first observed exit, the first successful kill or the
// command's timeout; then fixed. A timed-out command has ended and its
// lifecycle is spent: the timeout is its outcome, reported on every later
// look, and there is nothing left to kill.
struct ExitState {
  enum class Kind : std::uint8_t { Unknown, Exited, EndedWithoutCode, TimedOut };
  Kind kind = Kind::Unknown;
  std::int32_t code = 0;  // Exited

  // The ProcessResult's exit_code: absent for a command this object ended.
  std::optional<std::int32_t> exit_code() const {
    return kind == Kind::Exited ? std::optional<std::int32_t>(code) : std::nullopt;
  }
  friend bool operator==(const ExitState&, const ExitState&) = default;
};

enum StreamIndex : std::uint8_t { kStdin = 0, kStdout = 1, kStderr = 2 };

// The most one read asks of its pipe, whatever size the caller names: a
// pipe read returns no more than its buffer holds, and a caller-chosen
// allocation must not be able to end the host process.
inline constexpr std::size_t kMaxReadChunk = std::size_t{1} << 20;
// The most one write hands its pipe: a pipe takes no more than its free
// room (64 KiB when empty), so more would only be copied for nothing.
inline constexpr std::size_t kMaxWriteChunk = std::size_t{64} << 10;

// A mutex whose poisoned flag is set when a holder unwinds. The message a
// poisoned lock reports belongs to the operation that takes it.
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(PoisonableMutex& mutex, ProcessFailure::Kind kind, std::string_view poison);
    Guard(Guard&& other) noexcept = default;
    ~Guard();
    std::unique_lock<std::mutex>& lock() { return lock_; }
    void unlock() { lock_.unlock(); }
    bool poisoned() const { return mutex_->poisoned_; }
    ProcessFailure poison_failure() const { return {kind_, std::string(poison_)}; }

   private:
    PoisonableMutex* mutex_;
    std::unique_lock<std::mutex> lock_;
    ProcessFailure::Kind kind_;
    std::string_view poison_;
    int uncaught_;
  };

 private:
  friend class Guard;
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written with mutex_ held
};

class SandboxProcessState : public std::enable_shared_from_this<SandboxProcessState> {
 public:
  // Takes the three streams out of the child, stdin first.
  static std::shared_ptr<SandboxProcessState> make(std::unique_ptr<windows::NativeChild> child);

  ProcessOutcome<std::uint32_t> id();
  ProcessOutcome<bool> has_stream(StreamIndex stream);
  // The blocking operations take an interruption, asked at least every
  // windows::kInterruptPoll while they block; one it calls off fails with
  // Interrupted and leaves the state as it was before the call (the command
  // runs on, the streams stay in their slots).
  //
  // Up to `size` bytes (at most kMaxReadChunk); empty at end of stream.
  ProcessOutcome<std::vector<std::uint8_t>> read_stream(StreamIndex stream, std::size_t size,
                                                        const windows::Interrupt& interrupt = {});
  // The count the one write accepted, at most kMaxWriteChunk.
  ProcessOutcome<std::size_t> write_stdin(std::span<const std::uint8_t> data,
                                          const windows::Interrupt& interrupt = {});
  ProcessOutcome<void> close_stdin();
  // No value while the command runs.
  ProcessOutcome<std::optional<ExitState>> try_wait();
  // Polls every 5 ms; the command's own timeout is what bounds it.
  ProcessOutcome<ExitState> wait(const windows::Interrupt& interrupt = {});
  ProcessOutcome<void> kill();
  // Kills the command if its status is unknown and waits for the operations
  // in progress; afterwards every operation is refused. Interrupted while it
  // waits, the object is open again (the command already ended).
  ProcessOutcome<void> close(const windows::Interrupt& interrupt = {});

  // The locks a test can make an operation fail under.
  enum class Lock : std::uint8_t { Process, Status, Stdin, Stdout, Stderr, Lifecycle };
  // The next operation that takes `lock` fails while it holds it.
  void fail_next_hold_for_testing(Lock lock);

  explicit SandboxProcessState(std::unique_ptr<windows::NativeChild> child);

 private:
  class Operation;
  friend class Operation;

  ProcessOutcome<void> begin_operation();
  void end_operation();
  ProcessOutcome<void> terminate_child();
  // With the status lock held: the recorded status, or the timeout again.
  ProcessOutcome<ExitState> known_status() const;
  // The failure of a status check, recorded first when it is the timeout.
  // With the process lock held.
  ProcessFailure status_failure(const policy::SandboxError& error);
  // Holds the lock, or fails with `poison` when it is poisoned (released
  // again); then gives way to an injected failure.
  ProcessOutcome<PoisonableMutex::Guard> hold(Lock lock, ProcessFailure::Kind kind,
                                              std::string_view poison);
  PoisonableMutex& mutex_of(Lock lock);
  // Waits on lifecycle_changed until `done`, asking `interrupt` between
  // waits without the lock; false when it called the wait off.
  template <class Done>
  bool wait_lifecycle(PoisonableMutex::Guard& lifecycle, Done done,
                      const windows::Interrupt& interrupt);
  std::unique_ptr<windows::StreamReader>& reader_slot(StreamIndex stream);

  PoisonableMutex process_mutex_;
  std::unique_ptr<windows::NativeChild> child_;
  PoisonableMutex stdin_mutex_;
  std::unique_ptr<windows::StreamWriter> stdin_;
  PoisonableMutex stdout_mutex_;
  std::unique_ptr<windows::StreamReader> stdout_;
  PoisonableMutex stderr_mutex_;
  std::unique_ptr<windows::StreamReader> stderr_;
  PoisonableMutex lifecycle_mutex_;
  std::size_t active_operations_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::condition_variable lifecycle_changed_;
  PoisonableMutex status_mutex_;
  ExitState status_;
  std::string timeout_failure_;  // TimedOut: the status check's text

  std::mutex testing_mutex_;
  std::optional<Lock> fail_next_hold_;
};

}  // namespace quillmere::runtime
