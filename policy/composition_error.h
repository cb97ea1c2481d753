// The error of sandbox composition and of every question asked of a
// composed sandbox, and the two enforcement domains it may name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_list.h"
#include "base/native_string.h"
#include "policy/command_error.h"
#include "policy/environment_base.h"
#include "policy/error.h"

namespace quillmere::policy {

enum class PolicyDomain : uint8_t { Filesystem, Network };

// "Filesystem" or "Network".
std::string_view name_of(PolicyDomain domain);
// "filesystem" or "network".
std::string_view display_text(PolicyDomain domain);

// The kinds of CompositionError, one row each: name and message.
#define QM_COMPOSITION_ERROR_KINDS(X)                                                            \
  X(InvalidRequestedPolicy, "requested sandbox policy is invalid: {}")                           \
  X(InvalidCeiling, "policy ceiling is invalid: {}")                                             \
  X(InvalidWorkspaceRoot, "invalid workspace root {}: {}")                                       \
  X(WorkspaceRootNotGranted, "requested workspace root {} is outside the policy ceiling")        \
  X(InvalidPathContext, "effective path context is invalid: {}")                                 \
  X(PathContextMismatch, "effective path context belongs to a different composed sandbox")       \
  X(EnvironmentBaseTooPermissive, "environment input base {} is broader than effective base {}") \
  X(EnvironmentApplication, "environment transformation failed: {}")                             \
  X(EnforcementOwnershipConflict, "{} enforcement ownership cannot be composed safely")          \
  X(ExternalOwnerMismatch, "{} external enforcement requires one shared owner proof")            \
  X(UnexpectedExternalOwner, "{} external owner proof is only valid for external enforcement")   \
  X(PolicyEvaluation, "{} policy evaluation failed: {}")

struct CompositionError {
  enum class Kind : uint8_t { QM_COMPOSITION_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::InvalidRequestedPolicy;
  // A PolicyError for InvalidRequestedPolicy, InvalidCeiling,
  // InvalidPathContext and PolicyEvaluation; a CommandSpecError for
  // EnvironmentApplication.
  std::variant<std::monostate, PolicyError, CommandSpecError> source;
  // InvalidWorkspaceRoot and WorkspaceRootNotGranted.
  NativeString path;
  // InvalidWorkspaceRoot: one of the fixed reason texts.
  std::string reason;
  // EnvironmentBaseTooPermissive.
  EnvironmentBase required = EnvironmentBase::All;
  EnvironmentBase supplied = EnvironmentBase::All;
  // The ownership variants and PolicyEvaluation.
  PolicyDomain boundary = PolicyDomain::Filesystem;

  static CompositionError invalid_requested_policy(PolicyError source);
  static CompositionError invalid_ceiling(PolicyError source);
  static CompositionError invalid_workspace_root(NativeString path, std::string reason);
  static CompositionError workspace_root_not_granted(NativeString path);
  static CompositionError invalid_path_context(PolicyError source);
  static CompositionError path_context_mismatch() { return of(Kind::PathContextMismatch); }
  static CompositionError environment_base_too_permissive(EnvironmentBase required,
                                                          EnvironmentBase supplied);
  static CompositionError environment_application(CommandSpecError source);
  static CompositionError enforcement_ownership_conflict(PolicyDomain boundary);
  static CompositionError external_owner_mismatch(PolicyDomain boundary);
  static CompositionError unexpected_external_owner(PolicyDomain boundary);
  static CompositionError policy_evaluation(PolicyDomain boundary, PolicyError source);

  const PolicyError* policy_source() const { return std::get_if<PolicyError>(&source); }
  const CommandSpecError* command_source() const { return std::get_if<CommandSpecError>(&source); }

  // E.g. "network policy evaluation failed: invalid domain pattern: a..b".
  std::string display() const;
  // The variant and its fields, e.g. `EnforcementOwnershipConflict { boundary: Filesystem }`.
  std::string debug() const;

  friend bool operator==(const CompositionError&, const CompositionError&) = default;

 private:
  static CompositionError of(Kind kind) {
    CompositionError error;
    error.kind = kind;
    return error;
  }
};

std::string_view name_of(CompositionError::Kind kind);

}  // namespace quillmere::policy
