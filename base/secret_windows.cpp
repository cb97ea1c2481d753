// The wipe of a secret on Windows: the system's own, which the compiler
// cannot drop as a dead store. (secret_openssl.cpp elsewhere.)
#include <windows.h>

#include "base/secret.h"

namespace quillmere::detail {

void wipe_secret(void* memory, std::size_t bytes) {
  if (memory == nullptr || bytes == 0) return;
  SecureZeroMemory(memory, bytes);
}

}  // namespace quillmere::detail
