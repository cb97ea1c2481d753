// ProcessPrng over the generator of the implementation
// (win32/random_source.h), after the bytes a test has pinned.
#include "win32/random.h"

#include "win32/fault.h"
#include "win32/random_source.h"

namespace quillmere::win32 {

Win32Result<void> ProcessPrng(std::span<std::uint8_t> buffer) {
  QM_WIN32_FAULT("ProcessPrng");
  std::size_t done = detail::take_queued_random(buffer);
  return detail::system_random(buffer.subspan(done));
}

}  // namespace quillmere::win32
