/*
 * Converts digest bytes from and to hex text; GrantId::to_hex goes through fmt_digest_hex, so both
 * give the same spelling.
 */
#include "permissions/grant_id.h"

namespace quillmere::permissions {
Result<GrantId, PermissionModelError> GrantId::from_hex(std::string_view text) {
  GrantId id;
  if (!decode_hex(text, id.bytes)) return Err(PermissionModelError::invalid_grant_id());
  return id;
}

std::string GrantId::to_hex() const { return fmt_digest_hex(bytes); }

std::string fmt_digest_hex(const Sha256Digest& digest) { return to_hex(digest); }

}  // namespace quillmere::permissions
