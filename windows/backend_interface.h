// The faces the Python module holds the Windows backend and every launched
// command by: a backend that launches commands and a child that is polled,
// waited for and killed. Every failure behind them is a WindowsBackendError,
// wrapped in a SandboxError by the step that failed.
//
//   QM_ASSIGN_OR_RETURN(std::unique_ptr<NativeChild> child,
//                       backend.launch(command, sandbox, path_context));
//   std::unique_ptr<StreamWriter> in = child->take_stdin();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/foreign_error.h"
#include "base/result.h"
#include "policy/capabilities.h"
#include "policy/command.h"
#include "policy/composed_sandbox.h"
#include "policy/instance_token.h"
#include "policy/selector.h"
#include "win32/file.h"
#include "windows/backend_error.h"

namespace quillmere::windows {

// The 31 capabilities the Windows backend enforces, rebuilt on every call
// from one list so that a prepared request is compared against the same set.
policy::CapabilitySet windows_supported_capabilities();

// A backend failure of the lifecycle step `kind`.
policy::SandboxError sandbox_error(policy::SandboxError::Kind kind, WindowsBackendError error);

// The failure of one read or write of a standard stream, as the text the
// host is shown ("Access is denied. (os error 5)").
struct StreamIoError {
  std::string message;
  // The caller's interruption called the call off; nothing was transferred.
  bool interrupted = false;
  std::string display() const { return message; }
};

// Asked at least every kInterruptPoll while a call blocks; true calls the
// call off (a host's Ctrl-C). Empty: the call blocks as long as it takes.
using Interrupt = std::function<bool()>;
inline constexpr std::chrono::milliseconds kInterruptPoll{100};
inline constexpr std::chrono::milliseconds kWriteRoomPoll{5};

// The parent end of a standard stream: one blocking read or write a call.
// An owned stream closes its pipe when dropped; a borrowed one leaves it to
// the child.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // 0 at end of stream.
  virtual Result<std::size_t, StreamIoError> read(std::span<std::uint8_t> buffer) = 0;
  // Whether a read would return at once (bytes, end of stream or an error),
  // after waiting up to `wait` for it. A reader that cannot tell says yes.
  virtual bool readable(std::chrono::milliseconds wait) {
    (void)wait;
    return true;
  }
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // The count the one write accepted, which may be short.
  virtual Result<std::size_t, StreamIoError> write(std::span<const std::uint8_t> data) = 0;
  // As write, called off by `interrupt` while it waits for room; a writer
  // that cannot be called off writes as write does.
  virtual Result<std::size_t, StreamIoError> write_interruptibly(std::span<const std::uint8_t> data,
                                                                 const Interrupt& interrupt) {
    (void)interrupt;
    return write(data);
  }
};

// A read called off by `interrupt` while nothing is there to read.
inline Result<std::size_t, StreamIoError> read_interruptibly(StreamReader& reader,
                                                             std::span<std::uint8_t> buffer,
                                                             const Interrupt& interrupt) {
  if (interrupt) {
    while (!reader.readable(kInterruptPoll)) {
      if (interrupt()) return Err(StreamIoError{"interrupted", true});
    }
  }
  return reader.read(buffer);
}

// Streams over a pipe handle, owned or borrowed.
class PipeReader final : public StreamReader {
 public:
  explicit PipeReader(win32::Handle handle) : owned_(std::move(handle)), handle_(&owned_) {}
  PipeReader(PipeReader&&) = delete;
  static PipeReader borrowing(const win32::Handle& handle) { return PipeReader(&handle); }
  Result<std::size_t, StreamIoError> read(std::span<std::uint8_t> buffer) override;
  bool readable(std::chrono::milliseconds wait) override;

 private:
  explicit PipeReader(const win32::Handle* handle) : handle_(handle) {}
  win32::Handle owned_;
  const win32::Handle* handle_;
};

class PipeWriter final : public StreamWriter {
 public:
  explicit PipeWriter(win32::Handle handle) : owned_(std::move(handle)), handle_(&owned_) {}
  PipeWriter(PipeWriter&&) = delete;
  static PipeWriter borrowing(const win32::Handle& handle) { return PipeWriter(&handle); }
  Result<std::size_t, StreamIoError> write(std::span<const std::uint8_t> data) override;
  // Takes what the pipe has room for at once; while it has none, looks
  // again every kWriteRoomPoll and asks the interruption every
  // kInterruptPoll.
  Result<std::size_t, StreamIoError> write_interruptibly(std::span<const std::uint8_t> data,
                                                         const Interrupt& interrupt) override;

 private:
  explicit PipeWriter(const win32::Handle* handle) : handle_(handle) {}
  win32::Handle owned_;
  const win32::Handle* handle_;
};

// One launched command. The operations run on the caller's thread.
class NativeChild {
 public:
  virtual ~NativeChild() = default;

  // The command's process id; 0 once the child is consumed.
  virtual std::uint32_t id() const = 0;
  // Borrowed; null when the stream is not piped, was taken, or the child is
  // consumed.
  virtual StreamWriter* stdin_pipe() = 0;
  virtual StreamReader* stdout_pipe() = 0;
  virtual StreamReader* stderr_pipe() = 0;
  // Moves the stream out, to be used from another thread; null afterwards.
  virtual std::unique_ptr<StreamWriter> take_stdin() = 0;
  virtual std::unique_ptr<StreamReader> take_stdout() = 0;
  virtual std::unique_ptr<StreamReader> take_stderr() = 0;
  // No value while the command runs, else its exit code.
  virtual Result<std::optional<std::int32_t>, policy::SandboxError> try_wait() = 0;
  virtual Result<std::int32_t, policy::SandboxError> wait() = 0;
  // Ends the command and releases what the launch holds.
  virtual Result<void, policy::SandboxError> kill() = 0;
  // Whether the command's prepared timeout ended it, as the status check
  // that failed with it reported: nothing of the command is left then.
  virtual bool timed_out() const { return false; }
};

// The backend of a runtime, built once.
class NativeBackend {
 public:
  virtual ~NativeBackend() = default;

  // Made when the backend is built; prepared requests record it.
  virtual const policy::InstanceToken& instance() const = 0;
  virtual policy::CapabilitySet capabilities() const = 0;
  // Preparation failures are SandboxError::Preparation, later ones Launch.
  virtual Result<std::unique_ptr<NativeChild>, policy::SandboxError> launch(
      const policy::CommandSpec& command, const policy::ComposedSandbox& sandbox,
      const policy::EffectivePathContext& path_context) = 0;
};

// The failure to build a backend.
struct BackendCreationError {
  enum class Kind : std::uint8_t { Unavailable, Initialization };

  Kind kind = Kind::Initialization;
  // Unavailable: the platform's name.
  std::string_view platform;
  // Initialization: the construction error.
  ForeignError source;

  static BackendCreationError unavailable(std::string_view platform) {
    return {Kind::Unavailable, platform, {}};
  }
  static BackendCreationError initialization(WindowsBackendError error) {
    return {Kind::Initialization, {}, ForeignError(std::move(error))};
  }

  // "no native Quillmere backend is available for {}" or
  // "native sandbox initialization failed: {}".
  std::string display() const;
};

}  // namespace quillmere::windows
