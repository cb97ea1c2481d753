#include "windows/backend.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "win32/pipe.h"
#include "win32/thread.h"
#include "windows/io_error.h"

namespace quillmere::windows {

using policy::BackendCapability;

policy::CapabilitySet windows_supported_capabilities() {
  // Not enforced: unrestricted and external filesystem, conventional
  // temporary scopes, external network and pathname local-IPC rules.
  return {
      BackendCapability::CommandExecution,
      BackendCapability::WorkingDirectory,
      BackendCapability::StdioInherit,
      BackendCapability::StdioNull,
      BackendCapability::StdioPipe,
      BackendCapability::TimeoutBackendDefault,
      BackendCapability::TimeoutLimit,
      BackendCapability::TimeoutDisabled,
      BackendCapability::FilesystemRestricted,
      BackendCapability::FilesystemScopes,
      BackendCapability::FilesystemAbsoluteScopes,
      BackendCapability::FilesystemWorkspaceScopes,
      BackendCapability::FilesystemRootScopes,
      BackendCapability::FilesystemMinimalScopes,
      BackendCapability::FilesystemTmpdirScopes,
      BackendCapability::FilesystemGlobs,
      BackendCapability::FilesystemGlobScanDepth,
      BackendCapability::FilesystemReadOnlySubpaths,
      BackendCapability::FilesystemMissingPathBehavior,
      BackendCapability::FilesystemProtectedPaths,
      BackendCapability::NetworkDisabled,
      BackendCapability::NetworkEnabled,
      BackendCapability::NetworkDomainRules,
      BackendCapability::NetworkLocalAddressRestrictions,
      BackendCapability::NetworkResolvedTargets,
      BackendCapability::NetworkWindowsNamedPipeRules,
      BackendCapability::EnvironmentAll,
      BackendCapability::EnvironmentCore,
      BackendCapability::EnvironmentNone,
      BackendCapability::EnvironmentFilters,
      BackendCapability::EnvironmentOverrides,
  };
}

policy::SandboxError sandbox_error(policy::SandboxError::Kind kind, WindowsBackendError error) {
  return policy::SandboxError(kind, std::move(error));
}

Result<std::size_t, StreamIoError> PipeReader::read(std::span<std::uint8_t> buffer) {
  auto count = win32::ReadFile(*handle_, buffer);
  if (!count) return Err(StreamIoError{IoError::windows(count.error()).message()});
  return std::size_t{*count};
}

bool PipeReader::readable(std::chrono::milliseconds wait) {
  // A failed peek (the writer gone, no pipe) is for the read to report.
  auto waiting = win32::PeekNamedPipe(*handle_);
  if (!waiting || *waiting > 0) return true;
  win32::wait_for_pipe_data(*handle_, static_cast<win32::DWORD>(wait.count()));
  waiting = win32::PeekNamedPipe(*handle_);
  return !waiting || *waiting > 0;
}

Result<std::size_t, StreamIoError> PipeWriter::write(std::span<const std::uint8_t> data) {
  auto count = win32::WriteFile(*handle_, data);
  if (!count) return Err(StreamIoError{IoError::windows(count.error()).message()});
  return std::size_t{*count};
}

Result<std::size_t, StreamIoError> PipeWriter::write_interruptibly(
    std::span<const std::uint8_t> data, const Interrupt& interrupt) {
  if (!interrupt) return write(data);
  auto self = win32::DuplicateHandle(win32::GetCurrentThread(), 0, false, DUPLICATE_SAME_ACCESS);
  if (!self) return Err(StreamIoError{IoError::windows(self.error()).message()});
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  // A cancel that finds the writer between two writes does nothing.
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    while (!changed.wait_for(lock, kInterruptPoll, [&] { return done; })) {
      (void)win32::CancelSynchronousIo(*self);
    }
  });
  Result<std::size_t, StreamIoError> result = std::size_t{0};
  while (true) {
    auto count = win32::WriteFile(*handle_, data);
    if (count) {
      result = std::size_t{*count};
    } else if (count.error() == ERROR_OPERATION_ABORTED) {
      if (!interrupt()) continue;
      result = Err(StreamIoError{"interrupted", true});
    } else {
      result = Err(StreamIoError{IoError::windows(count.error()).message()});
    }
    break;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  canceller.join();
  return result;
}

std::string BackendCreationError::display() const {
  if (kind == Kind::Unavailable)
    return fill("no native Quillmere backend is available for {}", {platform});
  return "native sandbox initialization failed: " + source.display();
}

}  // namespace quillmere::windows
