// The host's random generator for the stand-in's own secrets (keys, nonces,
// salts): never queued or faulted as ProcessPrng is for its callers.
#pragma once

#include <cstdint>
#include <span>

#include "win32/error.h"

namespace quillmere::win32::standin {

// Fills `buffer` from getrandom.
Win32Result<void> host_random(std::span<std::uint8_t> buffer);

}  // namespace quillmere::win32::standin
