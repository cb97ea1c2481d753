#include "permissions/grant_id.h"

namespace quillmere::permissions {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<GrantId, PermissionModelError> GrantId::from_hex(std::string_view text) {
  GrantId id;
  if (text.size() != 2 * id.bytes.size()) return Err(PermissionModelError::invalid_grant_id());
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return Err(PermissionModelError::invalid_grant_id());
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

std::string GrantId::to_hex() const { return fmt_digest_hex(bytes); }

std::string fmt_digest_hex(const Sha256Digest& digest) { return to_hex(digest); }

}  // namespace quillmere::permissions
