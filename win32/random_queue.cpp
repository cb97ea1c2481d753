// ProcessPrng's queue of pinned bytes. A test seam
// (win32/random_source.h).
#include <algorithm>
#include <deque>
#include <mutex>

#include "win32/fork_safe_mutex.h"
#include "win32/random.h"
#include "win32/random_source.h"

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace {
ForkSafeMutex g_queue_mutex;
std::deque<std::uint8_t> g_queued;  // guarded by g_queue_mutex
}  // namespace

// The count is the smaller of the two sizes: with 3 bytes queued and a buffer of 8, it fills 3 and
// returns 3, and ProcessPrng draws the other 5 from system_random. Copy and erase share one lock,
// so two threads cannot draw the same byte.
std::size_t detail::take_queued_random(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(g_queue_mutex);
  std::size_t n = std::min(buffer.size(), g_queued.size());
  std::copy_n(g_queued.begin(), n, buffer.begin());
  g_queued.erase(g_queued.begin(), g_queued.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

namespace testing {

void queue_random_bytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(g_queue_mutex);
  g_queued.insert(g_queued.end(), bytes.begin(), bytes.end());
}

void clear_random_bytes() {
  std::lock_guard lock(g_queue_mutex);
  g_queued.clear();
}

}  // namespace testing
#else
// Returning 0 makes ProcessPrng fill its whole buffer from system_random.
std::size_t detail::take_queued_random(std::span<std::uint8_t>) { return 0; }
#endif
}  // namespace quillmere::win32
