/*
 * Turns scope texts into their enumeration and back, issues a grant tied to one request by digest,
 * and later checks that a grant belongs to the request it is presented with.
 */
#include "permissions/grant.h"

namespace quillmere::permissions {

Result<ApprovalPersistence, PermissionModelError> parse_approval_persistence(
    std::string_view text) {
  if (auto scope = enum_from_text<ApprovalPersistence>(text)) return *scope;
  return Err(PermissionModelError::invalid_scope(std::string(text)));
}

std::string_view text_of(ApprovalPersistence scope) { return enum_text(scope); }

std::string_view name_of(ApprovalPersistence scope) {
  switch (scope) {
    case ApprovalPersistence::Launch:
      return "Launch";
    case ApprovalPersistence::Session:
      return "Session";
    case ApprovalPersistence::Persistent:
      return "Persistent";
  }
  return "Session";
}

Result<PermissionGrant, PermissionModelError> PermissionGrant::issue(
    const PermissionRequest& request, PermissionSet approved, ApprovalPersistence scope,
    std::optional<std::uint64_t> expires_at, const Clock& clock) {
  // An absent expiry passes. Only a present 0 is refused, since is_expired_at would call such a
  // grant void at every second.
  if (expires_at && *expires_at == 0) return Err(PermissionModelError::invalid_expiration());
  if (!approved.is_subset_of(request.capabilities()))
    return Err(PermissionModelError::grant_exceeds_request());
  return PermissionGrant{
      .request_digest = request.digest_hex(),
      .approved = std::move(approved),
      .scope = scope,
      .expires_at = expires_at,
      .issued_at = clock.unix_seconds(),
  };
}

// The subset is tested again although issue already did so, because the fields are public and
// approved may have been changed since.
bool PermissionGrant::validate_for_request(const PermissionRequest& request) const {
  return request_digest == request.digest_hex() && approved.is_subset_of(request.capabilities());
}

}  // namespace quillmere::permissions
