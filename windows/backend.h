// The faces the Python module holds the Windows backend and every launched
// command by: a backend that launches commands and a child that is polled,
// waited for and killed. Every failure behind them is a WindowsBackendError,
// wrapped in a SandboxError by the step that failed.
//
//   QM_ASSIGN_OR_RETURN(std::unique_ptr<NativeChild> child,
//                       backend.launch(command, sandbox, path_context));
//   std::optional<PipeWriter> in = child->take_stdin();
#pragma once

#include <cstdint>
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

// The parent end of a standard stream. An owned stream closes its handle
// when dropped; a borrowed one leaves it to the child.
class PipeReader {
 public:
  explicit PipeReader(win32::Handle handle) : handle_(std::move(handle)) {}
  win32::Win32Result<win32::DWORD> read(std::span<std::uint8_t> buffer) const {
    return win32::ReadFile(handle_, buffer);
  }
  const win32::Handle& handle() const { return handle_; }

 private:
  win32::Handle handle_;
};

class PipeWriter {
 public:
  explicit PipeWriter(win32::Handle handle) : handle_(std::move(handle)) {}
  win32::Win32Result<win32::DWORD> write(std::span<const std::uint8_t> data) const {
    return win32::WriteFile(handle_, data);
  }
  const win32::Handle& handle() const { return handle_; }

 private:
  win32::Handle handle_;
};

class BorrowedPipeReader {
 public:
  explicit BorrowedPipeReader(const win32::Handle& handle) : handle_(&handle) {}
  win32::Win32Result<win32::DWORD> read(std::span<std::uint8_t> buffer) const {
    return win32::ReadFile(*handle_, buffer);
  }

 private:
  const win32::Handle* handle_;
};

class BorrowedPipeWriter {
 public:
  explicit BorrowedPipeWriter(const win32::Handle& handle) : handle_(&handle) {}
  win32::Win32Result<win32::DWORD> write(std::span<const std::uint8_t> data) const {
    return win32::WriteFile(*handle_, data);
  }

 private:
  const win32::Handle* handle_;
};

// One launched command. The operations run on the caller's thread.
class NativeChild {
 public:
  virtual ~NativeChild() = default;

  // The command's process id; 0 once the child is consumed.
  virtual std::uint32_t id() const = 0;
  // Absent when the stream is not piped, was taken, or the child is consumed.
  virtual std::optional<BorrowedPipeWriter> stdin_pipe() = 0;
  virtual std::optional<BorrowedPipeReader> stdout_pipe() = 0;
  virtual std::optional<BorrowedPipeReader> stderr_pipe() = 0;
  // Moves the stream out, to be used from another thread; absent afterwards.
  virtual std::optional<PipeWriter> take_stdin() = 0;
  virtual std::optional<PipeReader> take_stdout() = 0;
  virtual std::optional<PipeReader> take_stderr() = 0;
  // No value while the command runs, else its exit code.
  virtual Result<std::optional<std::int32_t>, policy::SandboxError> try_wait() = 0;
  virtual Result<std::int32_t, policy::SandboxError> wait() = 0;
  // Ends the command and releases what the launch holds.
  virtual Result<void, policy::SandboxError> kill() = 0;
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
