// Grants: a trusted host's approval of a permission request, bound to the
// request's digest, with a scope and an optional expiry in Unix seconds.
//
//   QM_ASSIGN_OR_RETURN(auto scope, parse_approval_persistence("session"));
//   QM_ASSIGN_OR_RETURN(auto grant, PermissionGrant::issue(request, request.capabilities(), scope,
//   std::nullopt)); grant.validate_for_request(request);  // true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/schema.h"
#include "permissions/clock.h"
#include "permissions/error.h"
#include "permissions/permission_set.h"
#include "permissions/request.h"

namespace quillmere::permissions {

// The grant scope; the same enumeration as the approval settings'.
using ApprovalPersistence = config::ApprovalPersistence;

// Exactly "launch", "session" or "persistent"; else InvalidScope with the text as given.
Result<ApprovalPersistence, PermissionModelError> parse_approval_persistence(std::string_view text);
// "launch", "session", "persistent".
std::string_view text_of(ApprovalPersistence scope);
// "Launch", "Session", "Persistent".
std::string_view name_of(ApprovalPersistence scope);

struct PermissionGrant {
  // 64 lower-case hex digits of the approved request's digest.
  std::string request_digest;
  // A subset of the request's capabilities.
  PermissionSet approved;
  ApprovalPersistence scope = ApprovalPersistence::Session;
  // Void from this second on; never 0.
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at = 0;

  // Refuses an expiry of 0, then an approved set that is not a subset of the
  // request's; an expiry in the past is accepted. issued_at is the clock's now.
  static Result<PermissionGrant, PermissionModelError> issue(
      const PermissionRequest& request, PermissionSet approved, ApprovalPersistence scope,
      std::optional<std::uint64_t> expires_at, const Clock& clock = system_clock());

  // The digests equal byte for byte and the approved set a subset of the
  // request's. Neither scope nor expiry is read; callers check the expiry.
  bool validate_for_request(const PermissionRequest& request) const;
  // Whether the grant is void at the given second.
  bool is_expired_at(std::uint64_t now) const { return expires_at && *expires_at <= now; }

  friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;
};

}  // namespace quillmere::permissions
