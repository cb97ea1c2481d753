#include "win32/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

#include "win32/fault.h"
#include "win32/standin/host_random.h"
#include "win32/standin/kernel_object.h"

namespace quillmere::win32 {
namespace {

std::mutex g_queue_mutex;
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
  return standin::host_random(buffer.subspan(done));
}

namespace standin {

Win32Result<void> host_random(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(error_from_errno(errno));
    }
    done += std::size_t(n);
  }
  return {};
}

}  // namespace standin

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
