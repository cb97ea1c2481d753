/*
 * Builds CompositionError values and renders them as a message or a debug form. Each factory sets
 * the kind through of() and then only the fields that kind uses, leaving the others at their
 * defaults. display() and debug() switch on the kind to choose the fields to print, so a new kind
 * needs its factory and both switches to agree. Names and message templates come from one table
 * indexed by kind.
 */
#include "policy/composition_error.h"

#include <array>

#include "base/quote.h"

namespace quillmere::policy {
namespace {

using Kind = CompositionError::Kind;

// One table row: the name that debug() starts with, and the message whose `{}` places display()
// fills.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// Expands the same row list as the Kind enum, which keeps each row's position equal to its
// enumerator's value. The lookup below depends on that.
constexpr Entry kEntries[] = {QM_COMPOSITION_ERROR_KINDS(QM_KIND_ENTRY)};

// Indexes without a range check, so the kind must be one of the listed enumerators.
const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

// Asks for each alternative in turn, since at most one pointer is non-null. An error without a
// source gives an empty string.
std::string source_display(const CompositionError& error) {
  if (const PolicyError* policy = error.policy_source()) return policy->display();
  if (const CommandSpecError* command = error.command_source()) return command->display();
  return {};
}

std::string source_debug(const CompositionError& error) {
  if (const PolicyError* policy = error.policy_source()) return policy->debug();
  if (const CommandSpecError* command = error.command_source()) return command->debug();
  return {};
}

}  // namespace

// The capitalised form goes into debug(), the lower-case one below into the sentences of
// display().
std::string_view name_of(PolicyDomain domain) {
  return domain == PolicyDomain::Filesystem ? "Filesystem" : "Network";
}

std::string_view display_text(PolicyDomain domain) {
  return domain == PolicyDomain::Filesystem ? "filesystem" : "network";
}

std::string_view name_of(CompositionError::Kind kind) { return entry_of(kind).name; }

CompositionError CompositionError::invalid_requested_policy(PolicyError source) {
  CompositionError error = of(Kind::InvalidRequestedPolicy);
  error.source = std::move(source);
  return error;
}

CompositionError CompositionError::invalid_ceiling(PolicyError source) {
  CompositionError error = of(Kind::InvalidCeiling);
  error.source = std::move(source);
  return error;
}

// Takes its own string for the reason, so a caller may pass a literal, as
// validate_composition_root does.
CompositionError CompositionError::invalid_workspace_root(NativeString path, std::string reason) {
  CompositionError error = of(Kind::InvalidWorkspaceRoot);
  error.path = std::move(path);
  error.reason = std::move(reason);
  return error;
}

CompositionError CompositionError::workspace_root_not_granted(NativeString path) {
  CompositionError error = of(Kind::WorkspaceRootNotGranted);
  error.path = std::move(path);
  return error;
}

CompositionError CompositionError::invalid_path_context(PolicyError source) {
  CompositionError error = of(Kind::InvalidPathContext);
  error.source = std::move(source);
  return error;
}

// Both parameters have the same type, so swapped arguments would still compile. The effective base
// comes first, the supplied one second.
CompositionError CompositionError::environment_base_too_permissive(EnvironmentBase required,
                                                                   EnvironmentBase supplied) {
  CompositionError error = of(Kind::EnvironmentBaseTooPermissive);
  error.required = required;
  error.supplied = supplied;
  return error;
}

// The one factory that stores a CommandSpecError; the others with a source store a PolicyError.
CompositionError CompositionError::environment_application(CommandSpecError source) {
  CompositionError error = of(Kind::EnvironmentApplication);
  error.source = std::move(source);
  return error;
}

CompositionError CompositionError::enforcement_ownership_conflict(PolicyDomain boundary) {
  CompositionError error = of(Kind::EnforcementOwnershipConflict);
  error.boundary = boundary;
  return error;
}

CompositionError CompositionError::external_owner_mismatch(PolicyDomain boundary) {
  CompositionError error = of(Kind::ExternalOwnerMismatch);
  error.boundary = boundary;
  return error;
}

CompositionError CompositionError::unexpected_external_owner(PolicyDomain boundary) {
  CompositionError error = of(Kind::UnexpectedExternalOwner);
  error.boundary = boundary;
  return error;
}

// Sets both a boundary and a source, so its text names the domain as well as the cause.
CompositionError CompositionError::policy_evaluation(PolicyDomain boundary, PolicyError source) {
  CompositionError error = of(Kind::PolicyEvaluation);
  error.boundary = boundary;
  error.source = std::move(source);
  return error;
}

std::string CompositionError::display() const {
  std::string_view text = entry_of(kind).text;
  switch (kind) {
    case Kind::InvalidRequestedPolicy:
    case Kind::InvalidCeiling:
    case Kind::InvalidPathContext:
    case Kind::EnvironmentApplication:
      return fill(text, {source_display(*this)});
    case Kind::InvalidWorkspaceRoot:
      // The path is quoted but the reason is plain text, unlike in debug(), which quotes both.
      return fill(text, {quoted(path), reason});
    case Kind::WorkspaceRootNotGranted:
      return fill(text, {quoted(path)});
    case Kind::PathContextMismatch:
      return std::string(text);
    case Kind::EnvironmentBaseTooPermissive:
      // The arguments follow the wording, not the field order: required Core and supplied All read
      // "environment input base All is broader than effective base Core".
      return fill(text, {name_of(supplied), name_of(required)});
    case Kind::EnforcementOwnershipConflict:
    case Kind::ExternalOwnerMismatch:
    case Kind::UnexpectedExternalOwner:
      return fill(text, {display_text(boundary)});
    case Kind::PolicyEvaluation:
      return fill(text, {display_text(boundary), source_display(*this)});
  }
  // Reached only by a kind without a case. Leaving out a default label lets compilers warn when a
  // new enumerator is not handled.
  return std::string(text);
}

std::string CompositionError::debug() const {
  std::string out(entry_of(kind).name);
  switch (kind) {
    case Kind::InvalidRequestedPolicy:
    case Kind::InvalidCeiling:
    case Kind::InvalidPathContext:
    case Kind::EnvironmentApplication:
      return out + " { source: " + source_debug(*this) + " }";
    case Kind::InvalidWorkspaceRoot:
      return out + " { path: " + quoted(path) + ", reason: " + quoted(reason) + " }";
    case Kind::WorkspaceRootNotGranted:
      return out + " { path: " + quoted(path) + " }";
    case Kind::PathContextMismatch:
      return out;
    case Kind::EnvironmentBaseTooPermissive:
      // Fields appear in declaration order, required before supplied, the reverse of the message.
      return out + " { required: " + std::string(name_of(required)) +
             ", supplied: " + std::string(name_of(supplied)) + " }";
    case Kind::EnforcementOwnershipConflict:
    case Kind::ExternalOwnerMismatch:
    case Kind::UnexpectedExternalOwner:
      return out + " { boundary: " + std::string(name_of(boundary)) + " }";
    case Kind::PolicyEvaluation:
      return out + " { boundary: " + std::string(name_of(boundary)) +
             ", source: " + source_debug(*this) + " }";
  }
  return out;
}

}  // namespace quillmere::policy
