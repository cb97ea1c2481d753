// The permission request of a launch plan: every concrete path the requested
// filesystem rules reach in the launch's path context, every allowed network
// and local-IPC endpoint, and markers for the broad switches. The plan keeps
// the composed sandbox of the requested policy and the inputs of that
// composition, from which an approved subset is composed again (lowering.h).
//
//   QM_ASSIGN_OR_RETURN(auto plan, PermissionSet::from_launch_plan(std::move(inputs), composed,
//   identity)); QM_ASSIGN_OR_RETURN(plan, PermissionRequest::make(std::move(plan), program));  //
//   when there is a command plan.request.to_json();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "permissions/error.h"
#include "permissions/permission_set.h"
#include "permissions/request.h"
#include "policy/composition.h"

namespace quillmere::permissions {

// The markers of the broad switches.
inline constexpr std::string_view kUnrestrictedFilesystem = "filesystem://unrestricted";
inline constexpr std::string_view kNetworkEnabled = "network://enabled";
inline constexpr std::string_view kNetworkLocal = "network://local";
inline constexpr std::string_view kUnixSocketsEnabled = "unix://enabled";

// Copies of what the requested policy was composed from.
struct LoweringInputs {
  policy::SandboxPolicy policy;
  policy::PolicyCeiling ceiling;
  policy::EffectivePathContext context;
  std::optional<std::vector<NativeString>> workspace_roots;
  policy::EnvironmentSpec environment;
  std::optional<policy::InstanceToken> external_owner;

  // The composition of these inputs; it borrows from them.
  policy::CompositionRequest composition_request() const {
    return policy::CompositionRequest{
        .workspace_roots = workspace_roots,
        .policy = policy,
        .environment = environment,
        .ceiling = ceiling,
        .external_owner = external_owner,
    };
  }
};

struct PreflightPlan {
  PermissionRequest request;
  policy::ComposedSandbox composed;
  // Absent: an approved subset cannot be composed again.
  std::optional<LoweringInputs> lowering;
};

// The capabilities of the requested policy in the context, and the plan's
// request built from them; no child process yet. The first text that fails
// its check ends the derivation.
Result<PermissionRequest, PermissionModelError> collect_request_capabilities(
    const policy::SandboxPolicy& policy, const policy::EffectivePathContext& context,
    const ToolIdentity& identity);

// `PathSelector { kind: Tmpdir }`, `PathSelector { kind: Absolute("C:\\w") }`.
std::string selector_debug_form(const policy::PathSelector& selector);

}  // namespace quillmere::permissions
