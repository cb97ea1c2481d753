#include "windows/backend_interface.h"

#include <chrono>
#include <thread>

#include "base/quote.h"
#include "win32/pipe.h"
#include "windows/contract/io_error.h"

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
  if (!interrupt || data.empty()) return write(data);
  // A waiting write leaves its bytes in the pipe, where the reader can take
  // some of them before a cancel ends it with nothing counted: a write made
  // again after that would send those bytes twice. So the write is made
  // without waiting, and made again while the pipe has no room. A handle
  // that is no pipe writes as write does.
  if (!win32::SetNamedPipeHandleState(*handle_, PIPE_NOWAIT)) return write(data);
  Result<std::size_t, StreamIoError> result = std::size_t{0};
  auto next_ask = std::chrono::steady_clock::now() + kInterruptPoll;
  while (true) {
    // A pipe may take a write whole or not at all: smaller pieces find the
    // room that is left.
    std::span<const std::uint8_t> piece = data;
    auto count = win32::WriteFile(*handle_, piece);
    while (count && *count == 0 && piece.size() > 1) {
      piece = piece.first((piece.size() + 1) / 2);
      count = win32::WriteFile(*handle_, piece);
    }
    if (!count) {
      result = Err(StreamIoError{IoError::windows(count.error()).message()});
      break;
    }
    if (*count > 0) {
      result = std::size_t{*count};
      break;
    }
    if (std::chrono::steady_clock::now() >= next_ask) {
      if (interrupt()) {
        result = Err(StreamIoError{"interrupted", true});
        break;
      }
      next_ask = std::chrono::steady_clock::now() + kInterruptPoll;
    }
    std::this_thread::sleep_for(kWriteRoomPoll);
  }
  (void)win32::SetNamedPipeHandleState(*handle_, PIPE_WAIT);
  return result;
}

std::string BackendCreationError::display() const {
  if (kind == Kind::Unavailable)
    return fill("no native Quillmere backend is available for {}", {platform});
  return "native sandbox initialization failed: " + source.display();
}

}  // namespace quillmere::windows
