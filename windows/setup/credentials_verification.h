// The read-back of credentials.json.dpapi: the very file the marker
// recorded, decodable, both passwords unprotected on this machine, usable
// and distinct, and bound to the marker's account names. No password leaves
// this file: each is checked and wiped, as is every buffer that held one.
//
//   QM_RETURN_IF_ERROR(verify_protected_credentials(installed, path, handle));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/native_string.h"
#include "base/result.h"
#include "base/secret.h"
#include "win32/file.h"
#include "windows/contract/errors.h"
#include "windows/setup/installed_setup.h"

namespace quillmere::windows {

// Reads the file from the handle's position; the handle stays open.
Result<void, SetupVerificationError> verify_protected_credentials(const InstalledSetup& installed,
                                                                  const NativeString& path,
                                                                  const win32::Handle& file);

// The plaintext of one blob (CredentialPayloadTooLarge, CredentialDecrypt).
// The system's output is wiped over its length before it is freed.
Result<SecretBytes, SetupVerificationError> dpapi_unprotect(std::string_view label,
                                                            std::span<const std::uint8_t> blob);

// The NUL-terminated UTF-16 password of a non-empty, NUL-free UTF-8
// plaintext (CredentialEncoding). The plaintext is consumed and wiped on
// every path.
Result<SecretUtf16, SetupVerificationError> decrypted_password_to_wide(std::string_view label,
                                                                       SecretBytes plaintext);

}  // namespace quillmere::windows
