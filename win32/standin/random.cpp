// The stand-in's generator: the host's getrandom.
#include <sys/random.h>

#include <cerrno>

#include "win32/random_source.h"
#include "win32/standin/host_random.h"
#include "win32/standin/kernel_object.h"

namespace quillmere::win32 {
namespace detail {

Win32Result<void> system_random(std::span<std::uint8_t> buffer) {
  return standin::host_random(buffer);
}

}  // namespace detail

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

}  // namespace quillmere::win32
