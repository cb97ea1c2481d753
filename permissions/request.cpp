/*
 * Builds a request from an identity and a set, letting the identity reach the private constructor,
 * which takes the digest, once its texts and digests have passed.
 */
#include "permissions/request.h"

namespace quillmere::permissions {
Result<void, PermissionModelError> check_identity(const ToolIdentity& identity) {
  // Errors carry a fixed label for the field, not the rejected text. The platform is an
  // enumeration and has no check here.
  if (!is_valid_text(identity.tool_id)) return Err(PermissionModelError::invalid_text("tool id"));
  if (!is_valid_text(identity.tool_version))
    return Err(PermissionModelError::invalid_text("tool version"));
  if (!is_valid_digest(identity.manifest_digest))
    return Err(PermissionModelError::invalid_digest("manifest digest"));
  if (!is_valid_digest(identity.config_digest))
    return Err(PermissionModelError::invalid_digest("config digest"));
  if (!is_valid_text(identity.architecture))
    return Err(PermissionModelError::invalid_text("architecture"));
  return {};
}

std::string_view text_of(TargetPlatform platform) { return enum_text(platform); }

Result<PermissionRequest, PermissionModelError> PermissionRequest::from_identity(
    ToolIdentity identity, PermissionSet capabilities) {
  QM_RETURN_IF_ERROR(check_identity(identity));
  // Moves identity only after the check has read it; capabilities go in unexamined.
  return PermissionRequest(std::move(identity), std::move(capabilities));
}

}  // namespace quillmere::permissions
