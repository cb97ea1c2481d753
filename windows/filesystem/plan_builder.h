// The steps with which a launch's filesystem planner lowers the effective
// policy into enforcement targets. The planner fills the builder (rule roots,
// existing read-only subpaths and deny-glob matches through add_policy_target;
// missing rule roots and read-only subpaths through add_missing_target; the
// protected names and the readable-base flag directly) and closes it with
// collect_enforcement_targets. Every object is pinned when it is added, so
// the later ACL work acts on the objects that were planned.
//
//   FilesystemPlanBuilder builder(sandbox, context, [&] { return verify(backend, request); });
//   QM_RETURN_IF_ERROR(add_policy_target(builder, root, root, {.rule_root = true}));
//   QM_ASSIGN_OR_RETURN(FilesystemEnforcementPlan plan,
//                       collect_enforcement_targets(std::move(builder)));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_list.h"
#include "base/native_string.h"
#include "base/result.h"
#include "policy/backend_preparation_error.h"
#include "policy/composed_sandbox.h"
#include "policy/filesystem_access.h"
#include "policy/path.h"
#include "windows/contract/acl_contract.h"
#include "windows/contract/io_error.h"
#include "windows/filesystem/enforcement_targets.h"

namespace quillmere::windows::filesystem {

// The kinds of FilesystemPlanError, one row each: name and message (empty:
// the carried error's).
#define QM_FILESYSTEM_PLAN_ERROR_KINDS(X)                                                         \
  X(BackendContract, "")                                                                          \
  X(ExternalOwnership, "Windows filesystem planning does not accept external ownership")          \
  X(MissingReadablePlatformBase,                                                                  \
    "Windows elevated filesystem enforcement requires a readable root or platform-minimal scope") \
  X(SlashTmpScope,                                                                                \
    "Windows filesystem planning cannot enforce the conventional Unix /tmp selector")             \
  X(RequiredPathMissing, "Windows filesystem rule requires missing path {}")                      \
  X(Metadata, "failed to inspect Windows filesystem target {}: {}")                               \
  X(GlobScan, "failed to enumerate Windows deny-glob root {}: {}")                                \
  X(GlobReparsePoint, "Windows deny-glob scan encountered reparse point {}")                      \
  X(UnboundedRootGlob,                                                                            \
    "Windows rejects an unbounded recursive deny glob rooted at a complete volume")               \
  X(ReadOnlyOutsideWriteRoot, "read-only path {} is outside its resolved writable root {}")       \
  X(ReadOnlyPolicyMismatch,                                                                       \
    "read-only path {} remained writable after effective policy composition")                     \
  X(ProtectedPathWritable,                                                                        \
    "protected path {} remained writable after effective policy composition")                     \
  X(GlobPolicyMismatch, "deny-glob match {} was not denied by the complete effective policy")     \
  X(ExternalPath, "Windows filesystem planning received an externally enforced path {}")          \
  X(MissingTargetWithoutAnchor,                                                                   \
    "missing protected or read-only target {} has no validated existing ancestor")                \
  X(InvalidPath, "")

struct FilesystemPlanError {
  enum class Kind : std::uint8_t { QM_FILESYSTEM_PLAN_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::MissingReadablePlatformBase;
  std::optional<policy::BackendPreflightError> contract;  // BackendContract
  std::optional<EnforcementPathError> invalid_path;       // InvalidPath
  NativeString path;
  NativeString root;              // ReadOnlyOutsideWriteRoot
  std::optional<IoError> source;  // Metadata, GlobScan

  static FilesystemPlanError backend_contract(policy::BackendPreflightError error);
  static FilesystemPlanError from(EnforcementPathError error);
  static FilesystemPlanError at(Kind kind, NativeString path);
  static FilesystemPlanError metadata(NativeString path, IoError source);
  static FilesystemPlanError glob_scan(NativeString path, IoError source);
  static FilesystemPlanError read_only_outside(NativeString path, NativeString root);

  std::string_view variant_name() const;
  // The carried errors show their own message.
  std::string message() const;
  std::string display() const { return message(); }
};

template <class T>
using PlanResult = Result<T, FilesystemPlanError>;

// The launch's check of its prepared request, made before each evaluation.
using VerifyPreparedRequest = std::function<Result<void, policy::BackendPreflightError>()>;

struct PolicyTarget {
  PinnedPath pinned;
  NativeString requested_path;
  TargetFlags flags;
  policy::FilesystemAccess access = policy::FilesystemAccess::Deny;
};

struct FilesystemPlanBuilder {
  FilesystemPlanBuilder(const policy::ComposedSandbox& sandbox,
                        const policy::SandboxPathContext& context, VerifyPreparedRequest verify)
      : sandbox(sandbox), context(context), verify(std::move(verify)) {}

  const policy::ComposedSandbox& sandbox;
  const policy::SandboxPathContext& context;
  VerifyPreparedRequest verify;

  // Keyed by the object key of the final path (policy::object_path_key):
  // one entry per object, in the order of the native keys.
  std::map<policy::NativePathKey, PolicyTarget> policy_targets;
  // Keyed by kind, then the object key of the path.
  std::map<std::pair<MissingTargetKind, policy::NativePathKey>, MissingTarget> missing_targets;
  // Relative paths, keyed by their native key, as the policy matches them.
  std::map<policy::NativePathKey, NativeString> protected_names;
  bool readable_base_present = false;
};

// The composed access of a path after the request check; none where the
// path is enforced externally.
PlanResult<std::optional<policy::FilesystemAccess>> evaluate_policy_access(
    const FilesystemPlanBuilder& builder, const NativeString& path);

// Records an existing object: evaluated, pinned (for reading only when
// platform_base is set) and merged with an earlier entry for the same final
// path (the stricter access, the OR of the flags, the earlier handle).
PlanResult<void> add_policy_target(FilesystemPlanBuilder& builder, const NativeString& pin_path,
                                   const NativeString& evaluated_path, TargetFlags flags);

// Records a target that may be missing, with the nearest existing ancestor
// (at or below `boundary` when one is given) pinned as its anchor; a
// MissingRoot gets none. An entry already there for (kind, path) stays.
PlanResult<void> add_missing_target(FilesystemPlanBuilder& builder, const NativeString& path,
                                    MissingTargetKind kind,
                                    const std::optional<NativeString>& boundary);

// Refuses a writable protected or read-only target, and a target without access.
PlanResult<void> check_policy_targets(const FilesystemPlanBuilder& builder);

// The targets in key order, each classified and pinned again as its kind asks.
PlanResult<std::vector<EnforcementTarget>> classify_policy_targets(
    const FilesystemPlanBuilder& builder);

// The planner's last step: the protected names below every writable target,
// the classification, the base path and the profile digest.
PlanResult<FilesystemEnforcementPlan> collect_enforcement_targets(FilesystemPlanBuilder builder);

}  // namespace quillmere::windows::filesystem
