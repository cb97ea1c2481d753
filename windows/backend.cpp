#include "windows/backend.h"

#include "base/quote.h"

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

std::string BackendCreationError::display() const {
  if (kind == Kind::Unavailable)
    return fill("no native Quillmere backend is available for {}", {platform});
  return "native sandbox initialization failed: " + source.display();
}

}  // namespace quillmere::windows
