/*
 * Copies the entries into one heap array and records its address, so that freeing can tell its own
 * blocks from other pointers.
 */
#include "win32/environment_block.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "win32/fork_safe_mutex.h"

namespace quillmere::win32 {
namespace {

ForkSafeMutex g_blocks_mutex;
std::set<const char16_t*> g_blocks;  // guarded: blocks given out

}  // namespace

namespace detail {

const char16_t* make_environment_block(const std::vector<std::u16string>& entries) {
  // Starts at 1 for the block's closing NUL: "A=1" and "B=2" take 1 + 4 + 4 = 9 units.
  std::size_t size = 1;
  for (const auto& entry : entries) size += entry.size() + 1;
  auto* block = new char16_t[size];
  char16_t* out = block;
  for (const auto& entry : entries) {
    out = std::copy(entry.begin(), entry.end(), out);
    *out++ = u'\0';
  }
  *out = u'\0';
  std::lock_guard lock(g_blocks_mutex);
  g_blocks.insert(block);
  return block;
}

bool free_environment_block(const char16_t* block) {
  {
    std::lock_guard lock(g_blocks_mutex);
    // Erasing under the lock lets just one of two racing calls delete the block; an unrecorded or
    // null pointer is never read.
    if (!g_blocks.erase(block)) return false;
  }
  delete[] block;
  return true;
}

}  // namespace detail

}  // namespace quillmere::win32
