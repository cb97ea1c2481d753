#include "win32/random.h"

#include <sys/random.h>

#include <cerrno>

#include "win32/fault.h"
#include "win32/standin/kernel_object.h"

namespace quillmere::win32 {

Win32Result<void> ProcessPrng(std::span<std::uint8_t> buffer) {
  QM_WIN32_FAULT("ProcessPrng");
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(standin::error_from_errno(errno));
    }
    done += std::size_t(n);
  }
  return {};
}

}  // namespace quillmere::win32
