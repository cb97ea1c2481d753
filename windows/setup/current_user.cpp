#include "windows/setup/current_user.h"

#include <vector>

#include "base/native_string.h"

#include "win32/security.h"
#include "win32/token.h"

namespace quillmere::windows {

Result<std::string, IoError> current_user_sid() {
  using namespace win32;
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  if (!token) return Err(IoError::windows(token.error()));
  // The handle closes on every path when `token` goes.
  DWORD needed = 0;
  auto probe = GetTokenInformation(*token, TokenUser, {}, &needed);
  if (probe || probe.error() != ERROR_INSUFFICIENT_BUFFER) {
    return Err(IoError::windows(probe ? GetLastError() : probe.error()));
  }
  if (needed == 0) return Err(IoError::invalid_data("Windows API returned an empty buffer length"));
  // Zeroed and 8-byte aligned, as the TOKEN_USER record with its pointer needs.
  std::vector<std::uint64_t> storage((needed + 7) / 8, 0);
  std::span<BYTE> buffer(reinterpret_cast<BYTE*>(storage.data()), storage.size() * 8);
  DWORD length = 0;
  if (auto filled = GetTokenInformation(*token, TokenUser, buffer, &length); !filled) {
    return Err(IoError::windows(filled.error()));
  }
  if (length < sizeof(TOKEN_USER) || length > buffer.size()) {
    return Err(IoError::invalid_data("invalid Windows token-user buffer length"));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const auto* sid_start = static_cast<const BYTE*>(user->User.Sid);
  const BYTE* buffer_end = buffer.data() + length;
  // The SID lies behind the record inside the same buffer; one pointing
  // elsewhere is not read.
  if (sid_start < buffer.data() || sid_start >= buffer_end) {
    return Err(IoError::invalid_data("invalid Windows token-user buffer length"));
  }
  SecurityView sid(sid_start, static_cast<std::size_t>(buffer_end - sid_start));
  auto text = ConvertSidToStringSidW(sid);
  if (!text) return Err(IoError::windows(text.error()));
  auto native = quillmere::NativeString::from_utf16(*text).to_utf8();
  if (!native) return Err(IoError::windows(ERROR_INVALID_DATA));
  return *native;
}

}  // namespace quillmere::windows
