/*
 * Puts a requested policy and a ceiling side by side in one ComposedSandbox, or returns the first
 * error found. compose_sandbox compiles both policies, compares who enforces each domain, checks
 * the owner proofs and looks at the workspace roots last, so an early failure hides later ones.
 * The root checks are layered: check_workspace_roots hands each present list to
 * composition_root_set, which passes each root to validate_composition_root. No state is kept
 * between calls.
 */
#include "policy/composition.h"

#include <algorithm>
#include <unordered_set>

#include "policy/path.h"
#include "policy/selector.h"

namespace quillmere::policy {
namespace {

// Two absent proofs do not match. Comparing the optionals directly would call them equal and let
// an External domain through with no owner named.
bool proofs_match(const std::optional<InstanceToken>& requested,
                  const std::optional<InstanceToken>& ceiling) {
  return requested && ceiling && *requested == *ceiling;
}

}  // namespace

Result<void, CompositionError> validate_composition_root(const NativeString& root) {
  // Stays null while the root is acceptable. The order of the tests picks the reason: `..\b` is
  // both relative and a traversal, and is reported as a traversal.
  const char* reason = nullptr;
  if (root.empty())
    reason = "root must not be empty";
  else if (text_contains_nul(root))
    reason = "root must not contain NUL";
  else if (path_has_parent_traversal(root))
    reason = "parent traversal is not allowed";
  else if (!native_path_is_absolute(root))
    reason = "root must be absolute at composition time";
  if (reason) return Err(CompositionError::invalid_workspace_root(root, reason));
  return {};
}

Result<std::vector<NativeString>, CompositionError> composition_root_set(
    std::span<const NativeString> roots) {
  std::vector<NativeString> kept;
  std::unordered_set<NativePathKey, NativePathKeyHash> seen;
  for (const NativeString& root : roots) {
    QM_RETURN_IF_ERROR(validate_composition_root(root));
    // The key serves only for comparison; the caller's spelling is what is kept. `C:\w` followed
    // by `c:\W\` yields just `C:\w`.
    if (seen.insert(native_path_key(root)).second) kept.push_back(root);
  }
  return kept;
}

Result<SidePair<ComposedSandbox::RootList>, CompositionError> check_workspace_roots(
    const ComposedSandbox::RootList& requested, const ComposedSandbox::RootList& ceiling) {
  SidePair<ComposedSandbox::RootList> roots;
  if (requested) {
    QM_ASSIGN_OR_RETURN(roots.requested, composition_root_set(*requested));
  }
  if (ceiling) {
    QM_ASSIGN_OR_RETURN(roots.ceiling, composition_root_set(*ceiling));
  }
  // A list on one side only passes unchecked: an absent ceiling list fixes
  // no roots.
  if (roots.requested && roots.ceiling) {
    // Each requested root needs one ceiling root at or above it. With an empty ceiling list any_of
    // is false, so the first requested root fails; an empty requested list passes.
    for (const NativeString& root : *roots.requested) {
      const bool granted = std::any_of(
          roots.ceiling->begin(), roots.ceiling->end(),
          [&](const NativeString& base) { return native_path_starts_with(root, base); });
      if (!granted) return Err(CompositionError::workspace_root_not_granted(root));
    }
  }
  return roots;
}

PolicyCeiling PolicyCeiling::unbounded() {
  PolicyCeiling ceiling;
  // Roots and owner proof stay absent. Neither mode is External, so a request with an External
  // domain still ends in an ownership conflict.
  ceiling.policy.filesystem.mode = FilesystemMode::Unrestricted;
  ceiling.policy.network.mode = NetworkMode::Enabled;
  ceiling.policy.network.domain_mode = DomainMode::Enabled;
  ceiling.policy.network.unix_socket_mode = UnixSocketMode::Enabled;
  ceiling.policy.network.local_network_access = LocalNetworkAccess::Allow;
  ceiling.environment = EnvironmentSpec::all();
  return ceiling;
}

Result<ComposedSandbox, CompositionError> compose_sandbox(CompositionRequest request) {
  auto requested = SandboxPolicy::compile(request.policy);
  if (!requested)
    return Err(CompositionError::invalid_requested_policy(std::move(requested).error()));
  auto ceiling = SandboxPolicy::compile(request.ceiling.policy);
  if (!ceiling) return Err(CompositionError::invalid_ceiling(std::move(ceiling).error()));

  // An External domain is enforced by someone else: both sides must say so,
  // and both must present the same owner's proof.
  const bool requested_fs_external = requested->filesystem.mode == FilesystemMode::External;
  const bool ceiling_fs_external = ceiling->filesystem.mode == FilesystemMode::External;
  if (requested_fs_external != ceiling_fs_external)
    return Err(CompositionError::enforcement_ownership_conflict(PolicyDomain::Filesystem));
  const bool requested_net_external = requested->network.mode == NetworkMode::External;
  const bool ceiling_net_external = ceiling->network.mode == NetworkMode::External;
  if (requested_net_external != ceiling_net_external)
    return Err(CompositionError::enforcement_ownership_conflict(PolicyDomain::Network));

  // Each side carries a single proof, so one comparison serves both domains.
  const bool proofs_in_order = proofs_match(request.external_owner, request.ceiling.external_owner);
  if (requested_fs_external && !proofs_in_order)
    return Err(CompositionError::external_owner_mismatch(PolicyDomain::Filesystem));
  if (requested_net_external && !proofs_in_order)
    return Err(CompositionError::external_owner_mismatch(PolicyDomain::Network));
  // A proof with no External domain belongs to neither domain; the error then names Filesystem as
  // a fixed choice.
  if (!requested_fs_external && !requested_net_external &&
      (request.external_owner || request.ceiling.external_owner))
    return Err(CompositionError::unexpected_external_owner(PolicyDomain::Filesystem));

  QM_ASSIGN_OR_RETURN(
      SidePair<ComposedSandbox::RootList> roots,
      check_workspace_roots(request.workspace_roots, request.ceiling.workspace_roots));

  // The compiled policies are moved out here, so nothing may read them afterwards. The
  // environments are copied, because the request only borrows them.
  return ComposedSandbox(
      SidePair<CompiledFilesystemPolicy>{std::move(requested->filesystem),
                                         std::move(ceiling->filesystem)},
      ComposedNetworkPolicy{std::move(requested->network), std::move(ceiling->network)},
      std::move(roots),
      SidePair<EnvironmentSpec>{request.environment, request.ceiling.environment});
}

}  // namespace quillmere::policy
