// How the blocks a system call hands out join the layer's tables of live
// blocks (win32/memory.cpp), so that the layer's free calls release them with
// the system's own free and the tests see what a caller left.
#pragma once

#include <cstddef>

#include "win32/memory.h"

namespace quillmere::win32::detail {

// Enters `memory` (`size` bytes, as its size call reports) in the table of
// `allocator`; its free call then releases it with `free_block`.
void adopt_system_block(testing::Allocator allocator, void* memory, std::size_t size,
                        void (*free_block)(void*));

}  // namespace quillmere::win32::detail
