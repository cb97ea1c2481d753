/*
 * Holds the fixed texts for backend capabilities and for sandbox lifecycle failures, and looks
 * them up by enumerator value. The capability functions read one shared table, while the failure
 * text joins a prefix from a second table with the text of the stored source. Both tables depend
 * on position, so their rows must stay in step with the enumerations.
 */
#include "policy/capabilities.h"

#include <array>

#include "base/quote.h"

namespace quillmere::policy {
namespace {

// The views refer to string literals, so what name_of and display_text return stays valid for the
// whole run. A surplus row in the table does not compile, but a lacking one does and leaves empty
// views at the end.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// In the order of BackendCapability.
constexpr std::array<Entry, kBackendCapabilityCount> kCapabilities = {{
    {"CommandExecution", "command execution"},
    {"WorkingDirectory", "working-directory resolution"},
    {"StdioInherit", "inherited standard streams"},
    {"StdioNull", "null standard streams"},
    {"StdioPipe", "piped standard streams"},
    {"TimeoutBackendDefault", "backend-default timeout"},
    {"TimeoutLimit", "explicit timeout limits"},
    {"TimeoutDisabled", "disabled automatic timeouts"},
    {"FilesystemRestricted", "restricted filesystem enforcement"},
    {"FilesystemUnrestricted", "unrestricted filesystem execution"},
    {"FilesystemExternal", "external filesystem enforcement"},
    {"FilesystemScopes", "filesystem scope resolution, including workspace roots"},
    {"FilesystemAbsoluteScopes", "absolute filesystem scope resolution"},
    {"FilesystemWorkspaceScopes", "workspace-root filesystem scope resolution"},
    {"FilesystemRootScopes", "system-root filesystem scope resolution"},
    {"FilesystemMinimalScopes", "platform-minimal filesystem scope resolution"},
    {"FilesystemTmpdirScopes", "temporary-directory filesystem scope resolution"},
    {"FilesystemConventionalTemporaryScopes", "conventional temporary filesystem scope resolution"},
    {"FilesystemGlobs", "filesystem deny-glob matching"},
    {"FilesystemGlobScanDepth", "filesystem glob scan-depth semantics, including unbounded scans"},
    {"FilesystemReadOnlySubpaths", "filesystem read-only subpaths"},
    {"FilesystemMissingPathBehavior", "filesystem missing-path behavior (error or skip)"},
    {"FilesystemProtectedPaths", "filesystem protected paths such as .git"},
    {"NetworkDisabled", "disabled network enforcement"},
    {"NetworkEnabled", "local network enforcement"},
    {"NetworkExternal", "external network enforcement"},
    {"NetworkDomainRules", "network domain rules"},
    {"NetworkLocalAddressRestrictions",
     "network non-public and special-purpose address restrictions"},
    {"NetworkResolvedTargets", "exact resolved network targets"},
    {"NetworkLocalIpcIsolation", "pathname local-IPC isolation"},
    {"NetworkLocalIpcRules", "per-path local-IPC allow rules"},
    {"NetworkLocalIpcDenyRules", "explicit local-IPC deny rules"},
    {"NetworkWindowsNamedPipeRules", "Windows named-pipe local-IPC rules"},
    {"EnvironmentAll", "all inherited environment variables"},
    {"EnvironmentCore", "backend-selected core environment variables"},
    {"EnvironmentNone", "an empty inherited environment"},
    {"EnvironmentFilters", "environment include and exclude filters"},
    {"EnvironmentOverrides", "environment set and remove overrides"},
}};

// Expanded from the same list as SandboxError::Kind, so a row added there extends both, and a
// kind's number is its index here.
constexpr std::string_view kSandboxErrorPrefixes[] = {QM_SANDBOX_ERROR_KINDS(QM_KIND_TEXT)};

}  // namespace

// The value is used as an index without a range check, so it must be a real enumerator, 0 to 37.
// FilesystemGlobs, for instance, is 18 and reads the nineteenth row.
std::string_view name_of(BackendCapability capability) {
  return kCapabilities[static_cast<std::size_t>(capability)].name;
}

std::string_view display_text(BackendCapability capability) {
  return kCapabilities[static_cast<std::size_t>(capability)].text;
}

// The source's text is fetched anew on each call through its virtual display. A Launch failure
// around an empty command program reads "sandbox launch failed: command program must not be
// empty".
std::string SandboxError::display() const {
  return with_cause(std::string(kSandboxErrorPrefixes[static_cast<std::size_t>(kind_)]),
                    source_->display());
}

}  // namespace quillmere::policy
