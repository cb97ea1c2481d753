// Data protection: secrets sealed for this machine (CRYPTPROTECT_LOCAL_MACHINE,
// which any process of the machine may unseal) or for the current user, as
// the setup protects the sandbox passwords at rest. Output buffers are
// local blocks (win32/memory.h) that callers wipe and free with LocalFree.
//
//   DATA_BLOB in{static_cast<DWORD>(secret.size()), secret.data()}, out{};
//   QM_RETURN_IF_ERROR(CryptProtectData(in, nullptr, nullptr, nullptr, nullptr,
//       CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, out));
//   LocalPtr<BYTE> blob(out.pbData);
#pragma once

#include <cstdint>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/memory.h"

#ifdef _WIN32
// The CRYPTPROTECT_ flags callers pass.
#include "win32/windows_sdk.h"
#include <dpapi.h>
#endif

namespace quillmere::win32 {

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

// Seals `data_in` (which may be empty) with AES-256-GCM under the key of its
// scope, which the machine keeps under its machine root and makes on first
// use; `description` travels in the blob in the clear, bound to it with
// `entropy`, which unsealing must give again. ERROR_INVALID_PARAMETER for
// bytes announced without a buffer.
Win32Result<void> CryptProtectData(const DATA_BLOB& data_in, const char16_t* description,
                                   const DATA_BLOB* entropy, void* reserved, const void* prompt,
                                   DWORD flags, DATA_BLOB& data_out);
// Unseals a blob of either scope (`flags` need not say which); the
// description, when asked for, comes in a local block. A blob that was
// changed, cut short, sealed with other entropy or on another machine is
// ERROR_INVALID_DATA.
Win32Result<void> CryptUnprotectData(const DATA_BLOB& data_in, char16_t** description,
                                     const DATA_BLOB* entropy, void* reserved, const void* prompt,
                                     DWORD flags, DATA_BLOB& data_out);

}  // namespace quillmere::win32
