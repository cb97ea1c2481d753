// Random bytes from the system's generator (ProcessPrng, the host's
// getrandom).
#pragma once

#include <cstdint>
#include <span>

#include "win32/error.h"

namespace quillmere::win32 {

// Fills `buffer`; Windows never fails this call, but a fault can be injected.
Win32Result<void> ProcessPrng(std::span<std::uint8_t> buffer);

}  // namespace quillmere::win32
