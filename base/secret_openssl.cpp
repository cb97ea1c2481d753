// The wipe of a secret where the build takes OpenSSL: its cleanse, which the
// compiler cannot drop as a dead store. (secret_windows.cpp on Windows.)
#include <openssl/crypto.h>

#include "base/secret.h"

namespace quillmere::detail {

void wipe_secret(void* memory, std::size_t bytes) {
  if (memory == nullptr || bytes == 0) return;
  OPENSSL_cleanse(memory, bytes);
}

}  // namespace quillmere::detail
