/*
 * Builds the PolicyError values that carry more than one detail and turns any PolicyError into
 * text. display() gives the message for a user and debug() the kind with its named fields. Both
 * look up the row for the error's kind in one table, then pick by kind the fields that belong to
 * it.
 */
#include "policy/error.h"

#include "base/quote.h"

namespace quillmere::policy {
namespace {

using Kind = PolicyError::Kind;

struct Variant {
  const char* name;
  const char* display;  // {} is filled by display() as each variant says
};

// Expanded from the same list as PolicyError::Kind, so a row's position equals its enumerator's
// value. The lookups by static_cast<int>(kind) depend on that.
constexpr Variant kVariants[] = {QM_POLICY_ERROR_KINDS(QM_KIND_ENTRY)};

}  // namespace

// The literal is kept in text; the address keeps its own type until it is printed.
PolicyError PolicyError::resolved_address_mismatch(std::string literal, IpAddress address) {
  PolicyError error = with_text(Kind::ResolvedAddressMismatch, std::move(literal));
  error.address = address;
  return error;
}

PolicyError PolicyError::invalid_glob_pattern(std::string pattern, std::string reason) {
  PolicyError error = with_text(Kind::InvalidGlobPattern, std::move(pattern));
  error.reason = std::move(reason);
  return error;
}

// Has neither a path nor a text, so it sets its fields without the shared helpers.
PolicyError PolicyError::unsupported_glob_access(FilesystemAccess access) {
  PolicyError error;
  error.kind = Kind::UnsupportedGlobAccess;
  error.access = access;
  return error;
}

PolicyError PolicyError::invalid_protected_path(NativeString path, std::string reason) {
  PolicyError error = with_path(Kind::InvalidProtectedPath, std::move(path));
  error.reason = std::move(reason);
  return error;
}

PolicyError PolicyError::invalid_local_ipc_endpoint(std::string endpoint, std::string reason) {
  PolicyError error = with_text(Kind::InvalidLocalIpcEndpoint, std::move(endpoint));
  error.reason = std::move(reason);
  return error;
}

// The values passed to fill() must stand in the order of the {} marks in the kind's message.
std::string PolicyError::display() const {
  std::string_view format = kVariants[static_cast<int>(kind)].display;
  switch (kind) {
    case Kind::EmptyPath:
      return std::string(format);
    case Kind::ExpectedAbsolute:
    case Kind::ExpectedRelative:
    case Kind::PathContainsNul:
    case Kind::ParentTraversal:
      return fill(format, {path.display()});
    case Kind::InvalidDomainPattern:
    case Kind::InvalidContext:
    case Kind::InvalidRule:
      return fill(format, {text});
    case Kind::ResolvedAddressMismatch:
      // The message names the address first, the reverse of the order in debug().
      return fill(format, {address.to_string(), text});
    case Kind::InvalidGlobPattern:
    case Kind::InvalidLocalIpcEndpoint:
      return fill(format, {quoted(text), reason});
    case Kind::UnsupportedGlobAccess:
      return fill(format, {name_of(access)});
    case Kind::InvalidProtectedPath:
      return fill(format, {quoted(path), reason});
  }
  return std::string(format);
}

// text serves several kinds, so each case labels it by its role there: pattern, literal, message
// or endpoint.
std::string PolicyError::debug() const {
  std::string name = kVariants[static_cast<int>(kind)].name;
  switch (kind) {
    case Kind::EmptyPath:
      return name;
    case Kind::ExpectedAbsolute:
    case Kind::ExpectedRelative:
    case Kind::PathContainsNul:
    case Kind::ParentTraversal:
      return name + " { path: " + quoted(path) + " }";
    case Kind::InvalidDomainPattern:
      return name + " { pattern: " + quoted(text) + " }";
    case Kind::ResolvedAddressMismatch:
      return name + " { literal: " + quoted(text) + ", address: " + address.to_string() + " }";
    case Kind::InvalidGlobPattern:
      return name + " { pattern: " + quoted(text) + ", reason: " + quoted(reason) + " }";
    case Kind::UnsupportedGlobAccess:
      return name + " { access: " + std::string(name_of(access)) + " }";
    case Kind::InvalidProtectedPath:
      return name + " { path: " + quoted(path) + ", reason: " + quoted(reason) + " }";
    case Kind::InvalidContext:
    case Kind::InvalidRule:
      return name + " { message: " + quoted(text) + " }";
    case Kind::InvalidLocalIpcEndpoint:
      return name + " { endpoint: " + quoted(text) + ", reason: " + quoted(reason) + " }";
  }
  // With no default case above, compilers can warn when a new kind is left out of the switch.
  return name;
}

}  // namespace quillmere::policy
