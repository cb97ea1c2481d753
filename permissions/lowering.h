// Lowering an approved grant into the policy a launch runs under. A grant
// must answer exactly the plan's request (digest, subset, expiry, child
// programs); a full grant keeps the plan's composed sandbox, a strict subset
// rebuilds the requested policy from the approved capabilities alone and
// composes it again; what cannot be rebuilt safely is refused.
//
//   QM_ASSIGN_OR_RETURN(auto lowered, lower_approved_permissions(plan, std::move(grant)));
//   backend.launch(command, lowered.composed, context);
#pragma once

#include <span>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "permissions/clock.h"
#include "permissions/error.h"
#include "permissions/grant.h"
#include "permissions/launch_plan.h"
#include "policy/composition.h"

namespace quillmere::permissions {

struct LoweredGrant {
  PermissionGrant grant;
  policy::ComposedSandbox composed;
};

// The grant checked against the plan and the sandbox of what it approves;
// on error the grant is dropped. The clock decides expiry.
Result<LoweredGrant, LaunchAdapterError> lower_approved_permissions(
    const PreflightPlan& plan, PermissionGrant grant, const Clock& clock = system_clock());

// Each root checked for composition, in order, a later one with the native
// key of an earlier kept one dropped; the first invalid root ends it.
Result<std::vector<NativeString>, policy::CompositionError> validate_workspace_roots(
    std::span<const NativeString> roots);
// The request with its roots replaced by validate_workspace_roots of roots.
Result<policy::CompositionRequest, policy::CompositionError> replace_validated_roots(
    policy::CompositionRequest request, std::span<const NativeString> roots);
// Whether a protected relative path is `.git`, component by component.
bool is_git_path(const NativeString& path);

// The steps of a partial lowering, for their tests.
Result<policy::FilesystemPolicy, LaunchAdapterError> rebuild_filesystem_policy(
    const policy::FilesystemPolicy& requested, const policy::EffectivePathContext& context,
    const PermissionSet& approved);
Result<policy::NetworkPolicy, LaunchAdapterError> rebuild_network_policy(
    const policy::NetworkPolicy& requested, const PermissionSet& approved);

}  // namespace quillmere::permissions
