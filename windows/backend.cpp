#include "windows/backend.h"

#include "base/quote.h"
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

Result<std::size_t, StreamIoError> PipeWriter::write(std::span<const std::uint8_t> data) {
  auto count = win32::WriteFile(*handle_, data);
  if (!count) return Err(StreamIoError{IoError::windows(count.error()).message()});
  return std::size_t{*count};
}

std::string BackendCreationError::display() const {
  if (kind == Kind::Unavailable)
    return fill("no native Quillmere backend is available for {}", {platform});
  return "native sandbox initialization failed: " + source.display();
}

}  // namespace quillmere::windows
