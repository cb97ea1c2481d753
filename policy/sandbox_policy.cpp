/*
 * Checks or compiles the two parts of a policy in turn, filesystem before network, and returns at
 * the first error, so a policy wrong in both reports the filesystem error and its network part is
 * not reached.
 */
#include "policy/sandbox_policy.h"

namespace quillmere::policy {

Result<void, PolicyError> SandboxPolicy::check_local_settings() const {
  QM_RETURN_IF_ERROR(filesystem.check_local_settings());
  return network.check_local_settings();
}

Result<CompiledSandboxPolicy, PolicyError> SandboxPolicy::compile(const SandboxPolicy& policy) {
  QM_ASSIGN_OR_RETURN(CompiledFilesystemPolicy filesystem,
                      CompiledFilesystemPolicy::compile(policy.filesystem));
  QM_ASSIGN_OR_RETURN(CompiledNetworkPolicy network,
                      CompiledNetworkPolicy::compile(policy.network));
  return CompiledSandboxPolicy{std::move(filesystem), std::move(network)};
}

}  // namespace quillmere::policy
