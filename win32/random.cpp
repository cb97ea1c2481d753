// ProcessPrng's queue of pinned bytes, over the generator of the
// implementation (win32/random_source.h).
#include "win32/random.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "win32/fault.h"
#include "win32/fork_safe_mutex.h"
#include "win32/random_source.h"

namespace quillmere::win32 {
namespace {
ForkSafeMutex g_queue_mutex;
std::deque<std::uint8_t> g_queued;  // guarded by g_queue_mutex

// Takes what is queued into the front of `buffer`; gives how much it filled.
std::size_t take_queued(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(g_queue_mutex);
  std::size_t n = std::min(buffer.size(), g_queued.size());
  std::copy_n(g_queued.begin(), n, buffer.begin());
  g_queued.erase(g_queued.begin(), g_queued.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

}  // namespace

Win32Result<void> ProcessPrng(std::span<std::uint8_t> buffer) {
  QM_WIN32_FAULT("ProcessPrng");
  std::size_t done = take_queued(buffer);
  return detail::system_random(buffer.subspan(done));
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
}  // namespace quillmere::win32
