#include "win32/random.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <limits>

#include "win32/fault.h"

namespace quillmere::win32 {

// The system-preferred generator of CNG is the one ProcessPrng hands out;
// bcryptprimitives.dll, which exports ProcessPrng itself, has no import
// library in the cross toolchain.
Win32Result<void> ProcessPrng(std::span<std::uint8_t> buffer) {
  QM_WIN32_FAULT("ProcessPrng");
  while (!buffer.empty()) {
    ULONG chunk = static_cast<ULONG>(
        std::min<std::size_t>(buffer.size(), std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer.data(), chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // Windows documents no failure of ProcessPrng; this one has no code.
      return Err(DWORD{ERROR_GEN_FAILURE});
    }
    buffer = buffer.subspan(chunk);
  }
  return {};
}

}  // namespace quillmere::win32
