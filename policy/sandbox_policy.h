// The policy of one side of a launch (the requested policy or the policy
// ceiling): a filesystem part and a network part, local-IPC endpoints living
// in the network part; and its compiled form, built once per composition.
#pragma once

#include "base/result.h"
#include "policy/error.h"
#include "policy/filesystem.h"
#include "policy/network.h"

namespace quillmere::policy {

struct CompiledSandboxPolicy {
  CompiledFilesystemPolicy filesystem;
  CompiledNetworkPolicy network;
};

struct SandboxPolicy {
  FilesystemPolicy filesystem;
  NetworkPolicy network;

  // The filesystem check first, then the network one.
  Result<void, PolicyError> check_local_settings() const;
  // Both parts compiled, or the first error.
  static Result<CompiledSandboxPolicy, PolicyError> compile(const SandboxPolicy& policy);
};

}  // namespace quillmere::policy
