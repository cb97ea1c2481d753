#include "policy/sandbox_policy.h"

namespace quillmere::policy {

Result<void, PolicyError> SandboxPolicy::check_local_settings() const {
  QM_TRY(filesystem.check_local_settings());
  return network.check_local_settings();
}

Result<CompiledSandboxPolicy, PolicyError> SandboxPolicy::compile(const SandboxPolicy& policy) {
  CompiledFilesystemPolicy filesystem = QM_TRY(CompiledFilesystemPolicy::compile(policy.filesystem));
  CompiledNetworkPolicy network = QM_TRY(CompiledNetworkPolicy::compile(policy.network));
  return CompiledSandboxPolicy{std::move(filesystem), std::move(network)};
}

}  // namespace quillmere::policy
