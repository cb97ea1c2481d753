// The system's generator behind ProcessPrng (win32/random.cpp), which each
// implementation of the layer provides: never queued or faulted.
#pragma once

#include <cstdint>
#include <span>

#include "win32/error.h"

namespace quillmere::win32::detail {

Win32Result<void> system_random(std::span<std::uint8_t> buffer);

}  // namespace quillmere::win32::detail
