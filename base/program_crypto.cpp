#include "base/program_crypto.h"

#include <openssl/crypto.h>

namespace quillmere {

void start_program_crypto() {
  // A failure here leaves OpenSSL to start itself on first use, as before.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                            nullptr);
}

}  // namespace quillmere
