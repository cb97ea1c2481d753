// Random bytes from the system's generator (ProcessPrng, the host's
// getrandom).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "win32/error.h"

namespace quillmere::win32 {

// Fills `buffer`; Windows never fails this call, but a fault can be injected.
Win32Result<void> ProcessPrng(std::span<std::uint8_t> buffer);

namespace testing {
// The next draws of this process take their bytes from `bytes`, in order,
// before the generator is asked again, so that values made from random
// bytes can be pinned. An injected fault still comes first.
void queue_random_bytes(std::vector<std::uint8_t> bytes);
// Forgets the queued bytes not yet drawn.
void clear_random_bytes();
}  // namespace testing

}  // namespace quillmere::win32
