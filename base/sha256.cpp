// The parts of SHA-256 that either implementation (sha256_openssl.cpp,
// sha256_cng.cpp) shares.
#include "base/sha256.h"

namespace quillmere {

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Not OpenSSL's SHA256(), which goes through a fetch on every call.
Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace quillmere
