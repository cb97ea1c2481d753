#include "bindings/python/runtime/sandbox_process_state.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillmere::runtime {
namespace {

using Kind = ProcessFailure::Kind;

constexpr std::string_view kClosed = "sandbox process is closed";
constexpr std::string_view kLifecyclePoisoned = "process lifecycle is poisoned";
constexpr std::string_view kProcessPoisoned = "process is poisoned";
constexpr std::string_view kStatusPoisoned = "process status is poisoned";
constexpr std::string_view kStreamPoisoned = "stream is poisoned";
constexpr std::string_view kStdinPoisoned = "stdin is poisoned";
constexpr std::chrono::milliseconds kWaitPoll{5};

// The poison failure (kind and message) of the innermost lock that the
// current failure unwound, for the operation that catches it. Trivially
// destructible: a MinGW-w64 build frees a thread's thread_local storage
// before it runs their destructors at the thread's exit.
thread_local std::optional<std::pair<Kind, std::string_view>> unwound_poison;
static_assert(std::is_trivially_destructible_v<decltype(unwound_poison)>);

ProcessFailure process_failure(std::string_view message) {
  return {Kind::Process, std::string(message)};
}
ProcessFailure stream_failure(std::string_view message) {
  return {Kind::Stream, std::string(message)};
}
ProcessFailure io_failure(const windows::StreamIoError& error) {
  return {error.interrupted ? Kind::Interrupted : Kind::Stream, error.message};
}
const ProcessFailure kInterrupted{Kind::Interrupted, "interrupted"};

// Runs one operation; a failure that escapes it (the allocation of a
// buffer, a child that throws) becomes the operation's error after the
// locks it held have been poisoned on the way out.
template <class T, class Body>
ProcessOutcome<T> contained(Body&& body) noexcept {
  try {
    unwound_poison.reset();
    return body();
  } catch (const std::bad_alloc&) {
    return Err(ProcessFailure{Kind::Memory, "out of memory"});
  } catch (...) {
    if (auto poison = std::exchange(unwound_poison, std::nullopt)) {
      return Err(ProcessFailure{poison->first, std::string(poison->second)});
    }
    return Err(process_failure("sandbox process operation failed"));
  }
}

}  // namespace

PoisonableMutex::Guard::Guard(PoisonableMutex& mutex, ProcessFailure::Kind kind,
                              std::string_view poison)
    : mutex_(&mutex),
      lock_(mutex.mutex_),
      kind_(kind),
      poison_(poison),
      uncaught_(std::uncaught_exceptions()) {}

PoisonableMutex::Guard::~Guard() {
  if (!lock_.owns_lock() || std::uncaught_exceptions() <= uncaught_) return;
  mutex_->poisoned_ = true;
  if (!unwound_poison) unwound_poison.emplace(kind_, poison_);
}

// Counts one operation in progress and keeps the state alive for it.
class SandboxProcessState::Operation {
 public:
  explicit Operation(std::shared_ptr<SandboxProcessState> state) : state_(std::move(state)) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() { state_->end_operation(); }

 private:
  std::shared_ptr<SandboxProcessState> state_;
};

SandboxProcessState::SandboxProcessState(std::unique_ptr<windows::NativeChild> child)
    : child_(std::move(child)) {
  stdin_ = child_->take_stdin();
  stdout_ = child_->take_stdout();
  stderr_ = child_->take_stderr();
}

std::shared_ptr<SandboxProcessState> SandboxProcessState::make(
    std::unique_ptr<windows::NativeChild> child) {
  return std::make_shared<SandboxProcessState>(std::move(child));
}

PoisonableMutex& SandboxProcessState::mutex_of(Lock lock) {
  switch (lock) {
    case Lock::Process:
      return process_mutex_;
    case Lock::Status:
      return status_mutex_;
    case Lock::Stdin:
      return stdin_mutex_;
    case Lock::Stdout:
      return stdout_mutex_;
    case Lock::Stderr:
      return stderr_mutex_;
    case Lock::Lifecycle:
      break;
  }
  return lifecycle_mutex_;
}

ProcessOutcome<PoisonableMutex::Guard> SandboxProcessState::hold(Lock lock, Kind kind,
                                                                 std::string_view poison) {
  PoisonableMutex::Guard guard(mutex_of(lock), kind, poison);
  if (guard.poisoned()) return Err(guard.poison_failure());
  bool fail = false;
  {
    std::lock_guard testing(testing_mutex_);
    if (fail_next_hold_ == lock) {
      fail_next_hold_.reset();
      fail = true;
    }
  }
  if (fail) throw std::runtime_error("failure injected while holding a lock");
  return guard;
}

void SandboxProcessState::fail_next_hold_for_testing(Lock lock) {
  std::lock_guard testing(testing_mutex_);
  fail_next_hold_ = lock;
}

ProcessOutcome<void> SandboxProcessState::begin_operation() {
  QM_ASSIGN_OR_RETURN(auto lifecycle, hold(Lock::Lifecycle, Kind::Process, kLifecyclePoisoned));
  if (closing_ || closed_) return Err(process_failure(kClosed));
  ++active_operations_;
  return {};
}

void SandboxProcessState::end_operation() {
  PoisonableMutex::Guard lifecycle(lifecycle_mutex_, Kind::Process, kLifecyclePoisoned);
  if (lifecycle.poisoned()) return;
  std::size_t before = active_operations_;
  if (active_operations_ > 0) --active_operations_;
  if (before <= 1) lifecycle_changed_.notify_all();
}

// Every operation but close: admitted, counted, and ended on every path.
#define QM_BEGIN_OPERATION()             \
  QM_RETURN_IF_ERROR(begin_operation()); \
  Operation operation_scope(shared_from_this())

ProcessOutcome<std::uint32_t> SandboxProcessState::id() {
  return contained<std::uint32_t>([&]() -> ProcessOutcome<std::uint32_t> {
    QM_BEGIN_OPERATION();
    QM_ASSIGN_OR_RETURN(auto process, hold(Lock::Process, Kind::Process, kProcessPoisoned));
    return child_->id();
  });
}

std::unique_ptr<windows::StreamReader>& SandboxProcessState::reader_slot(StreamIndex stream) {
  return stream == kStderr ? stderr_ : stdout_;
}

ProcessOutcome<bool> SandboxProcessState::has_stream(StreamIndex stream) {
  return contained<bool>([&]() -> ProcessOutcome<bool> {
    QM_BEGIN_OPERATION();
    Lock lock = stream == kStdin ? Lock::Stdin : stream == kStdout ? Lock::Stdout : Lock::Stderr;
    QM_ASSIGN_OR_RETURN(auto slot, hold(lock, Kind::Stream, kStreamPoisoned));
    return stream == kStdin ? stdin_ != nullptr : reader_slot(stream) != nullptr;
  });
}

ProcessOutcome<std::vector<std::uint8_t>> SandboxProcessState::read_stream(
    StreamIndex stream, std::size_t size, const windows::Interrupt& interrupt) {
  using Bytes = std::vector<std::uint8_t>;
  return contained<Bytes>([&]() -> ProcessOutcome<Bytes> {
    QM_BEGIN_OPERATION();
    if (stream == kStdin) return Err(stream_failure("stdin is not readable"));
    const Lock lock = stream == kStdout ? Lock::Stdout : Lock::Stderr;
    std::unique_ptr<windows::StreamReader> reader;
    {
      QM_ASSIGN_OR_RETURN(auto slot, hold(lock, Kind::Stream, kStreamPoisoned));
      reader = std::move(reader_slot(stream));
    }
    if (!reader) return Err(stream_failure("stream is not piped or is closed"));
    ProcessOutcome<Bytes> result;
    try {
      Bytes buffer(std::min(size, kMaxReadChunk));
      auto count = windows::read_interruptibly(*reader, buffer, interrupt);
      if (count) {
        buffer.resize(std::min(*count, buffer.size()));
        result = std::move(buffer);
      } else {
        result = Err(io_failure(count.error()));
      }
    } catch (const std::bad_alloc&) {
      // The reader goes back: a smaller read may still succeed.
      result = Err(ProcessFailure{Kind::Memory, "out of memory"});
    }
    QM_ASSIGN_OR_RETURN(auto slot, hold(lock, Kind::Stream, kStreamPoisoned));
    reader_slot(stream) = std::move(reader);
    return result;
  });
}

ProcessOutcome<std::size_t> SandboxProcessState::write_stdin(std::span<const std::uint8_t> data,
                                                             const windows::Interrupt& interrupt) {
  return contained<std::size_t>([&]() -> ProcessOutcome<std::size_t> {
    QM_BEGIN_OPERATION();
    std::unique_ptr<windows::StreamWriter> writer;
    {
      QM_ASSIGN_OR_RETURN(auto slot, hold(Lock::Stdin, Kind::Stream, kStdinPoisoned));
      writer = std::move(stdin_);
    }
    if (!writer) return Err(stream_failure("stdin is not piped or is closed"));
    auto written =
        writer->write_interruptibly(data.first(std::min(data.size(), kMaxWriteChunk)), interrupt);
    QM_ASSIGN_OR_RETURN(auto slot, hold(Lock::Stdin, Kind::Stream, kStdinPoisoned));
    stdin_ = std::move(writer);
    if (!written) return Err(io_failure(written.error()));
    return *written;
  });
}

ProcessOutcome<void> SandboxProcessState::close_stdin() {
  return contained<void>([&]() -> ProcessOutcome<void> {
    QM_BEGIN_OPERATION();
    QM_ASSIGN_OR_RETURN(auto slot, hold(Lock::Stdin, Kind::Stream, kStdinPoisoned));
    stdin_.reset();
    return {};
  });
}

ProcessOutcome<std::optional<ExitState>> SandboxProcessState::try_wait() {
  using Status = std::optional<ExitState>;
  return contained<Status>([&]() -> ProcessOutcome<Status> {
    QM_BEGIN_OPERATION();
    QM_ASSIGN_OR_RETURN(auto process, hold(Lock::Process, Kind::Process, kProcessPoisoned));
    {
      QM_ASSIGN_OR_RETURN(auto status, hold(Lock::Status, Kind::Process, kStatusPoisoned));
      if (status_.kind != ExitState::Kind::Unknown) {
        QM_ASSIGN_OR_RETURN(ExitState known, known_status());
        return Status(known);
      }
    }
    auto code = child_->try_wait();
    if (!code) return Err(status_failure(code.error()));
    if (!*code) return Status();
    QM_ASSIGN_OR_RETURN(auto status, hold(Lock::Status, Kind::Process, kStatusPoisoned));
    status_ = {ExitState::Kind::Exited, **code};
    return Status(status_);
  });
}

ProcessOutcome<ExitState> SandboxProcessState::wait(const windows::Interrupt& interrupt) {
  return contained<ExitState>([&]() -> ProcessOutcome<ExitState> {
    QM_BEGIN_OPERATION();
    auto next_ask = std::chrono::steady_clock::now() + windows::kInterruptPoll;
    while (true) {
      {
        QM_ASSIGN_OR_RETURN(auto process, hold(Lock::Process, Kind::Process, kProcessPoisoned));
        {
          QM_ASSIGN_OR_RETURN(auto status, hold(Lock::Status, Kind::Process, kStatusPoisoned));
          if (status_.kind != ExitState::Kind::Unknown) return known_status();
        }
        auto code = child_->try_wait();
        if (!code) return Err(status_failure(code.error()));
        if (*code) {
          QM_ASSIGN_OR_RETURN(auto status, hold(Lock::Status, Kind::Process, kStatusPoisoned));
          status_ = {ExitState::Kind::Exited, **code};
          return status_;
        }
      }
      // Without the process lock, so id, kill and close get in between.
      std::this_thread::sleep_for(kWaitPoll);
      if (interrupt && std::chrono::steady_clock::now() >= next_ask) {
        if (interrupt()) return Err(kInterrupted);
        next_ask = std::chrono::steady_clock::now() + windows::kInterruptPoll;
      }
    }
  });
}

ProcessOutcome<ExitState> SandboxProcessState::known_status() const {
  if (status_.kind == ExitState::Kind::TimedOut) return Err(process_failure(timeout_failure_));
  return status_;
}

ProcessFailure SandboxProcessState::status_failure(const policy::SandboxError& error) {
  ProcessFailure failure = process_failure(error.display());
  // Every other failure leaves the status unknown, for a later look.
  if (!child_->timed_out()) return failure;
  auto status = hold(Lock::Status, Kind::Process, kStatusPoisoned);
  if (!status) return status.error();
  status_ = {ExitState::Kind::TimedOut, 0};
  timeout_failure_ = failure.message;
  return failure;
}

ProcessOutcome<void> SandboxProcessState::terminate_child() {
  QM_ASSIGN_OR_RETURN(auto process, hold(Lock::Process, Kind::Process, kProcessPoisoned));
  QM_ASSIGN_OR_RETURN(auto status, hold(Lock::Status, Kind::Process, kStatusPoisoned));
  if (status_.kind != ExitState::Kind::Unknown) return {};
  auto killed = child_->kill();
  if (!killed) return Err(process_failure(killed.error().display()));
  status_ = {ExitState::Kind::EndedWithoutCode, 0};
  return {};
}

ProcessOutcome<void> SandboxProcessState::kill() {
  return contained<void>([&]() -> ProcessOutcome<void> {
    QM_BEGIN_OPERATION();
    return terminate_child();
  });
}

template <class Done>
bool SandboxProcessState::wait_lifecycle(PoisonableMutex::Guard& lifecycle, Done done,
                                         const windows::Interrupt& interrupt) {
  if (!interrupt) {
    lifecycle_changed_.wait(lifecycle.lock(), done);
    return true;
  }
  while (!lifecycle_changed_.wait_for(lifecycle.lock(), windows::kInterruptPoll, done)) {
    lifecycle.lock().unlock();
    const bool interrupted = interrupt();
    lifecycle.lock().lock();
    if (interrupted) return false;
  }
  return true;
}

ProcessOutcome<void> SandboxProcessState::close(const windows::Interrupt& interrupt) {
  return contained<void>([&]() -> ProcessOutcome<void> {
    {
      QM_ASSIGN_OR_RETURN(auto lifecycle, hold(Lock::Lifecycle, Kind::Process, kLifecyclePoisoned));
      if (!wait_lifecycle(lifecycle, [&] { return !closing_; }, interrupt)) {
        return Err(kInterrupted);
      }
      if (lifecycle.poisoned()) return Err(lifecycle.poison_failure());
      if (closed_) return {};
      closing_ = true;
    }
    ProcessOutcome<void> terminated = terminate_child();
    QM_ASSIGN_OR_RETURN(auto lifecycle, hold(Lock::Lifecycle, Kind::Process, kLifecyclePoisoned));
    // After a failed kill the command may still run and keep a read blocked
    // for ever: the object is closed at once instead, the operations in
    // progress holding their own references to the state.
    if (terminated) {
      if (!wait_lifecycle(lifecycle, [&] { return active_operations_ == 0; }, interrupt)) {
        // Open again: a later close kills nothing more and waits anew.
        closing_ = false;
        lifecycle_changed_.notify_all();
        return Err(kInterrupted);
      }
      if (lifecycle.poisoned()) return Err(lifecycle.poison_failure());
    }
    closing_ = false;
    closed_ = true;
    lifecycle_changed_.notify_all();
    return terminated;
  });
}

}  // namespace quillmere::runtime
