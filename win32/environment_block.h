// The environment blocks GetEnvironmentStringsW hands out from the layer's
// own entries (a snapshot a test set, win32/test_hooks.h), for either
// implementation.
#pragma once

#include <string>
#include <vector>

namespace quillmere::win32::detail {

// A block of the entries, each ended by a NUL and the block by another, for
// free_environment_block.
const char16_t* make_environment_block(const std::vector<std::u16string>& entries);
// Frees a block made here; false for any other memory, which stays.
bool free_environment_block(const char16_t* block);

}  // namespace quillmere::win32::detail
