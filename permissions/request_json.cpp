#include "permissions/request_json.h"

namespace quillmere::permissions {

std::string PermissionRequest::to_json() const { return json::to_json(*this); }

// The writer cannot fail on these records (every value is a text, an
// enumeration or a list of records), so no error path reaches the digest.
Sha256Digest PermissionRequest::compute_digest() const {
  Sha256 hasher;
  json::Sha256Sink sink(hasher);
  json::write_json(sink, *this);
  return hasher.finish();
}

std::string PermissionRequest::digest_hex() const { return fmt_digest_hex(digest()); }

}  // namespace quillmere::permissions
