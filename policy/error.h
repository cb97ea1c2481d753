// PolicyError: the one error type of every policy operation.
#pragma once

#include <string>

#include "base/error_list.h"
#include "base/native_string.h"
#include "policy/filesystem_access.h"
#include "policy/ip_address.h"

namespace quillmere::policy {

// The kinds of PolicyError, one row each: name and message ({} filled by
// display() as each kind says).
#define QM_POLICY_ERROR_KINDS(X)                                                           \
  X(EmptyPath, "path cannot be empty")                                                     \
  X(ExpectedAbsolute, "path must be absolute: {}")                                         \
  X(ExpectedRelative, "path must be workspace-relative: {}")                               \
  X(PathContainsNul, "path must not contain a NUL character: {}")                          \
  X(ParentTraversal, "workspace-relative path cannot contain parent traversal: {}")        \
  X(InvalidDomainPattern, "invalid domain pattern: {}")                                    \
  X(ResolvedAddressMismatch, "resolved address {} does not match IP literal {}")           \
  X(InvalidGlobPattern, "invalid glob pattern {}: {}")                                     \
  X(UnsupportedGlobAccess, "filesystem glob rules support only deny access; requested {}") \
  X(InvalidProtectedPath, "invalid protected relative path {}: {}")                        \
  X(InvalidContext, "{}")                                                                  \
  X(InvalidRule, "{}")                                                                     \
  X(InvalidLocalIpcEndpoint, "invalid local-IPC endpoint {}: {}")

// One flat struct for every kind: kind says which of the other fields count, and the rest stay at
// their defaults. Create errors through the static functions, which set the kind and its fields
// together.
struct PolicyError {
  // The list also fills the table in error.cpp that is indexed by these values. A new kind needs a
  // row in the list and a case in both display() and debug().
  enum class Kind { QM_POLICY_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  // EmptyPath needs no other field, so a default-constructed error is already complete.
  Kind kind = Kind::EmptyPath;
  // The path of the path variants and of InvalidProtectedPath.
  NativeString path;
  // pattern, literal, message or endpoint, as the variant has.
  std::string text;
  // The reason of InvalidGlobPattern, InvalidProtectedPath, InvalidLocalIpcEndpoint.
  std::string reason;
  // Counts for ResolvedAddressMismatch only.
  IpAddress address;
  // The access that was asked for, and counts for UnsupportedGlobAccess only; Read is just the
  // default elsewhere.
  FilesystemAccess access = FilesystemAccess::Read;

  static PolicyError empty_path() { return {}; }
  static PolicyError expected_absolute(NativeString path) {
    return with_path(Kind::ExpectedAbsolute, std::move(path));
  }
  static PolicyError expected_relative(NativeString path) {
    return with_path(Kind::ExpectedRelative, std::move(path));
  }
  static PolicyError path_contains_nul(NativeString path) {
    return with_path(Kind::PathContainsNul, std::move(path));
  }
  static PolicyError parent_traversal(NativeString path) {
    return with_path(Kind::ParentTraversal, std::move(path));
  }
  static PolicyError invalid_domain_pattern(std::string pattern) {
    return with_text(Kind::InvalidDomainPattern, std::move(pattern));
  }
  // literal is the IP literal as written, address the one it resolved to.
  static PolicyError resolved_address_mismatch(std::string literal, IpAddress address);
  static PolicyError invalid_glob_pattern(std::string pattern, std::string reason);
  // access is the refused one, anything but Deny.
  static PolicyError unsupported_glob_access(FilesystemAccess access);
  static PolicyError invalid_protected_path(NativeString path, std::string reason);
  static PolicyError invalid_rule(std::string message) {
    return with_text(Kind::InvalidRule, std::move(message));
  }
  static PolicyError invalid_local_ipc_endpoint(std::string endpoint, std::string reason);

  // For InvalidContext and InvalidRule the message is the stored text itself, with nothing added.
  std::string display() const;
  // The variant and field names, as `ExpectedAbsolute { path: "C:" }`.
  std::string debug() const;

  // Compares every field, including those the kind does not use. Errors of one kind with the same
  // details are equal because the static functions leave unused fields at their defaults.
  friend bool operator==(const PolicyError&, const PolicyError&) = default;

 private:
  // Enough by itself for the kinds that carry just a path; a caller with a reason to give adds it
  // to the returned error.
  static PolicyError with_path(Kind kind, NativeString path) {
    PolicyError error;
    error.kind = kind;
    error.path = std::move(path);
    return error;
  }
  // The counterpart for kinds whose detail is a string, such as a pattern or an endpoint.
  static PolicyError with_text(Kind kind, std::string text) {
    PolicyError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
  }
};

}  // namespace quillmere::policy
