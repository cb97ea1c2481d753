// ProcessPrng of bcryptprimitives.dll, which the import libraries do not
// list: found once by name. Where the system lacks it (Wine 8 has no
// bcryptprimitives.dll), BCryptGenRandom with the system's preferred
// generator serves, which on Windows draws from the same generator.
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

Win32Result<void> preferred_generator(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto chunk = static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 1u << 30));
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, buffer.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return native::failure(ERROR_GEN_FAILURE);
    buffer = buffer.subspan(chunk);
  }
  return {};
}

}  // namespace

Win32Result<void> system_random(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  ProcessPrngFunction function = process_prng();
  if (!function) return preferred_generator(buffer);
  if (!function(buffer.data(), buffer.size())) return native::last_error();
  return {};
}

}  // namespace quillmere::win32::detail
