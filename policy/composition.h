// Composition of a requested policy with a policy ceiling into one composed
// sandbox: both policies compiled, enforcement ownership checked, both
// workspace root lists validated. Nothing is merged here; the composed
// sandbox answers each later question with the stricter side.
//
//   PolicyCeiling ceiling{.policy = host_policy, .workspace_roots = {{NativeString("C:\\w")}}};
//   QM_ASSIGN_OR_RETURN(ComposedSandbox sandbox, compose_sandbox(CompositionRequest{
//       .workspace_roots = {{NativeString("C:\\w\\src")}},
//       .policy = requested, .environment = environment, .ceiling = ceiling}));
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/composed_sandbox.h"
#include "policy/composition_error.h"
#include "policy/environment.h"
#include "policy/instance_token.h"
#include "policy/sandbox_policy.h"

namespace quillmere::policy {

// The most the host allows.
struct PolicyCeiling {
  SandboxPolicy policy = {};
  // Absent: the ceiling fixes no roots and accepts any valid requested ones.
  // Present but empty: it grants none.
  std::optional<std::vector<NativeString>> workspace_roots = std::nullopt;
  EnvironmentSpec environment = {};
  // The proof of the owner that enforces an External domain.
  std::optional<InstanceToken> external_owner = std::nullopt;

  // The ceiling of a host that imposes nothing beyond the requested policy:
  // every question is decided by the requested side.
  static PolicyCeiling unbounded();
};

// The input of one composition: the root list and the proof are its own,
// the rest is borrowed from the caller and must outlive the call.
struct CompositionRequest {
  std::optional<std::vector<NativeString>> workspace_roots = std::nullopt;
  const SandboxPolicy& policy;
  const EnvironmentSpec& environment;
  const PolicyCeiling& ceiling;
  std::optional<InstanceToken> external_owner = std::nullopt;
};

Result<ComposedSandbox, CompositionError> compose_sandbox(CompositionRequest request);

// Nothing, or InvalidWorkspaceRoot with a copy of the root and the reason of
// the first failing check: empty, NUL, `..`, not absolute.
Result<void, CompositionError> validate_composition_root(const NativeString& root);
// The valid roots in order, a later spelling of a root already held under
// native semantics dropped; or the first InvalidWorkspaceRoot.
Result<std::vector<NativeString>, CompositionError> composition_root_set(
    std::span<const NativeString> roots);
// Both lists validated (the requested first), and every requested root at
// or below some ceiling root when both are present.
Result<SidePair<ComposedSandbox::RootList>, CompositionError> check_workspace_roots(
    const ComposedSandbox::RootList& requested, const ComposedSandbox::RootList& ceiling);

}  // namespace quillmere::policy
