// ProcessPrng of bcryptprimitives.dll, which the import libraries do not
// list: found once by name. It never fails.
#include "win32/random_source.h"
#include "win32/system/native.h"

namespace quillmere::win32::detail {
namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFunction process_prng() {
  static ProcessPrngFunction function =
      native::system_function<ProcessPrngFunction>(L"bcryptprimitives.dll", "ProcessPrng");
  return function;
}

}  // namespace

Win32Result<void> system_random(std::span<std::uint8_t> buffer) {
  ProcessPrngFunction function = process_prng();
  if (!function) return Err(ERROR_MOD_NOT_FOUND);
  if (buffer.empty()) return {};
  if (!function(buffer.data(), buffer.size())) return native::last_error();
  return {};
}

}  // namespace quillmere::win32::detail
