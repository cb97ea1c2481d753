// The system's generator behind ProcessPrng (win32/random.cpp), which each
// implementation of the layer provides: never queued or faulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "win32/error.h"

namespace quillmere::win32::detail {

Win32Result<void> system_random(std::span<std::uint8_t> buffer);

// Takes the bytes a test has queued (testing::queue_random_bytes) into the
// front of `buffer`; gives how much it filled. A test seam
// (win32/random_queue.cpp): nothing is ever queued in the shipped programs.
std::size_t take_queued_random(std::span<std::uint8_t> buffer);

}  // namespace quillmere::win32::detail
