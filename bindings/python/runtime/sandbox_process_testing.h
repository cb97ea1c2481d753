// A child for the process-state tests: in-memory pipes that block like real
// ones, and a command the test ends, whose kill can be made to fail. Shared
// by the C++ tests and the Python probe module.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "windows/backend_interface.h"

namespace quillmere::runtime::testing {

// One pipe: a reader blocks until data or the end of stream; a writer
// blocks while the pipe is full and accepts what fits.
struct FakePipe {
  // A smaller capacity lets a test fill the pipe with few bytes. With capacity 0, a non-empty
  // write waits until the reader closes.
  explicit FakePipe(std::size_t capacity = 64 * 1024) : capacity(capacity) {}

  // A short count is normal and the caller sends the rest: with capacity 8 and 6 bytes held, a
  // 5-byte write stores 2 and returns 2.
  std::size_t write(std::span<const std::uint8_t> data, bool& broken) {
    std::unique_lock lock(mutex);
    // Empty data must not wait, because it needs no room; it returns 0 at once even on a full
    // pipe.
    changed.wait(lock, [&] { return reader_closed || bytes.size() < capacity || data.empty(); });
    broken = reader_closed;
    if (broken) return 0;
    std::size_t count = std::min(data.size(), capacity - bytes.size());
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
    // Readers and writers wait on the same condition variable with different conditions, so all
    // are woken; waking one could pick a waiter that cannot proceed.
    changed.notify_all();
    return count;
  }
  // Waits up to `wait` for room; false when there is none.
  bool room(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    // A closed reader also counts as room, so that the caller goes on to write and gets the
    // broken-pipe result instead of polling forever.
    return changed.wait_for(lock, wait, [&] { return reader_closed || bytes.size() < capacity; });
  }
  bool readable(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    // End of stream counts as readable, since a read would then return 0 without blocking.
    return changed.wait_for(lock, wait, [&] { return !bytes.empty() || writer_closed; });
  }
  // Bytes left when the writer closes are still delivered: with 3 bytes held and a 2-byte buffer,
  // successive reads return 2, 1 and then 0 for the end of stream.
  std::size_t read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !bytes.empty() || writer_closed || buffer.empty(); });
    std::size_t count = std::min(buffer.size(), bytes.size());
    std::copy_n(bytes.begin(), count, buffer.begin());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    changed.notify_all();
    const std::chrono::milliseconds delay = read_delay;
    // The lock is dropped before the sleep so that the pipe stays usable meanwhile; the delay was
    // copied while it was still held.
    lock.unlock();
    // A slow return shows whoever does not wait for the read.
    std::this_thread::sleep_for(delay);
    // Counted after the delay, so the bytes have already left the pipe while the count still shows
    // the read as unfinished.
    ++reads_done;
    return count;
  }
  void close_writer() {
    std::lock_guard lock(mutex);
    writer_closed = true;
    changed.notify_all();
  }
  // Wakes blocked writers, which then report a broken pipe. A read that is already waiting goes on
  // until data or the end of stream.
  void close_reader() {
    std::lock_guard lock(mutex);
    reader_closed = true;
    changed.notify_all();
  }
  // Takes what is there without waiting, and frees a writer blocked on a full pipe. It does not
  // raise reads_done.
  std::vector<std::uint8_t> drain() {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    bytes.clear();
    changed.notify_all();
    return out;
  }
  bool is_reader_closed() {
    std::lock_guard lock(mutex);
    return reader_closed;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  std::chrono::milliseconds read_delay{0};  // with the mutex held
  std::atomic<int> reads_done = 0;
  bool writer_closed = false;
  bool reader_closed = false;
};

// The host's end of a fake pipe; dropping it closes that end.
class FakeReader final : public windows::StreamReader {
 public:
  explicit FakeReader(std::shared_ptr<FakePipe> pipe) : pipe_(std::move(pipe)) {}
  ~FakeReader() override { pipe_->close_reader(); }
  Result<std::size_t, windows::StreamIoError> read(std::span<std::uint8_t> buffer) override {
    return pipe_->read(buffer);
  }
  bool readable(std::chrono::milliseconds wait) override { return pipe_->readable(wait); }

 private:
  std::shared_ptr<FakePipe> pipe_;
};

class FakeWriter final : public windows::StreamWriter {
 public:
  explicit FakeWriter(std::shared_ptr<FakePipe> pipe) : pipe_(std::move(pipe)) {}
  ~FakeWriter() override { pipe_->close_writer(); }
  Result<std::size_t, windows::StreamIoError> write(std::span<const std::uint8_t> data) override {
    bool broken = false;
    std::size_t count = pipe_->write(data, broken);
    if (broken) return Err(windows::StreamIoError{"The pipe is being closed. (os error 232)"});
    return count;
  }
  // Waits for room in short slices and asks the interrupt only after a slice without room, so a
  // write that fits is not interrupted. An empty interrupt goes straight to the blocking write,
  // which also reports a closed reader.
  Result<std::size_t, windows::StreamIoError> write_interruptibly(
      std::span<const std::uint8_t> data, const windows::Interrupt& interrupt) override {
    while (interrupt && !pipe_->room(windows::kInterruptPoll)) {
      if (interrupt()) return Err(windows::StreamIoError{"interrupted", true});
    }
    return write(data);
  }

 private:
  std::shared_ptr<FakePipe> pipe_;
};

struct FakeError {
  std::string text;
  std::string display() const { return text; }
};

// The command behind a fake child, as the test drives it.
struct FakeCommand {
  // Ends the command with `code`: its output ends too.
  void exit(std::int32_t code) {
    {
      std::lock_guard lock(mutex);
      exit_code = code;
    }
    // The code is stored before the output ends, so whoever sees the end of stream and then polls
    // the status finds the exit code.
    end_output();
  }
  void end_output() {
    if (out) out->close_writer();
    if (err) err->close_writer();
  }

  std::mutex mutex;
  std::optional<std::int32_t> exit_code;
  bool kill_fails = false;
  // The backend's timeout fired: the next status check reports it and
  // spends the lifecycle, after which the child refuses everything.
  bool timed_out = false;
  // Set by try_wait when it reports the timeout; from then on try_wait and kill return errors.
  bool spent = false;
  int try_wait_calls = 0;
  int kill_calls = 0;
  bool child_dropped = false;
  // Absent: the stream is not piped.
  std::shared_ptr<FakePipe> in = std::make_shared<FakePipe>();
  std::shared_ptr<FakePipe> out = std::make_shared<FakePipe>();
  std::shared_ptr<FakePipe> err = std::make_shared<FakePipe>();
};

class FakeChild final : public windows::NativeChild {
 public:
  // A stream exists only for a pipe present now, so a test that wants one absent must reset the
  // pointer before building the child.
  explicit FakeChild(std::shared_ptr<FakeCommand> command) : command_(std::move(command)) {
    if (command_->in) stdin_ = std::make_unique<FakeWriter>(command_->in);
    if (command_->out) stdout_ = std::make_unique<FakeReader>(command_->out);
    if (command_->err) stderr_ = std::make_unique<FakeReader>(command_->err);
  }
  // Members are destroyed after this body, so the flag is set before any stream not yet taken
  // closes its end of the pipe.
  ~FakeChild() override {
    std::lock_guard lock(command_->mutex);
    command_->child_dropped = true;
  }

  std::uint32_t id() const override { return 4242; }
  windows::StreamWriter* stdin_pipe() override { return stdin_.get(); }
  windows::StreamReader* stdout_pipe() override { return stdout_.get(); }
  windows::StreamReader* stderr_pipe() override { return stderr_.get(); }
  // After a take, the matching pipe accessor returns null, and the stream's lifetime no longer
  // depends on the child.
  std::unique_ptr<windows::StreamWriter> take_stdin() override { return std::move(stdin_); }
  std::unique_ptr<windows::StreamReader> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<windows::StreamReader> take_stderr() override { return std::move(stderr_); }

  Result<std::optional<std::int32_t>, policy::SandboxError> try_wait() override {
    std::lock_guard lock(command_->mutex);
    ++command_->try_wait_calls;
    // Checked before timed_out, so the timeout is reported once and later calls get the consumed
    // error. Both checks come before the exit code, so a timeout hides it.
    if (command_->spent) return Err(spent(policy::SandboxError::Kind::Status));
    if (command_->timed_out) {
      command_->spent = true;
      return Err(policy::SandboxError(
          policy::SandboxError::Kind::Status,
          FakeError{"the sandboxed Windows command exceeded its prepared timeout"}));
    }
    return command_->exit_code;
  }
  bool timed_out() const override {
    std::lock_guard lock(command_->mutex);
    // Answers from spent, so it turns true only once try_wait has delivered the timeout, not when
    // the test sets the flag.
    return command_->spent;
  }
  Result<std::int32_t, policy::SandboxError> wait() override {
    return Err(policy::SandboxError(policy::SandboxError::Kind::Wait,
                                    FakeError{"the process state never blocks in the child"}));
  }
  Result<void, policy::SandboxError> kill() override {
    {
      std::lock_guard lock(command_->mutex);
      ++command_->kill_calls;
      if (command_->spent) return Err(spent(policy::SandboxError::Kind::Termination));
      // A failed kill leaves the exit code and the pipes as they were, so a later kill can succeed
      // once the flag is cleared.
      if (command_->kill_fails) {
        return Err(policy::SandboxError(policy::SandboxError::Kind::Termination,
                                        FakeError{"Access is denied. (os error 5)"}));
      }
      // A command that already exited keeps its code: after exit(7) a kill still leaves 7, while a
      // running command gets 1.
      if (!command_->exit_code) command_->exit_code = 1;
    }
    command_->end_output();
    return {};
  }

 private:
  static policy::SandboxError spent(policy::SandboxError::Kind kind) {
    return policy::SandboxError(kind,
                                FakeError{"the sandboxed command lifecycle was already consumed"});
  }

  std::shared_ptr<FakeCommand> command_;
  std::unique_ptr<windows::StreamWriter> stdin_;
  std::unique_ptr<windows::StreamReader> stdout_;
  std::unique_ptr<windows::StreamReader> stderr_;
};

}  // namespace quillmere::runtime::testing
