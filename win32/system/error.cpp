// The thread's last error is the system's own, and the messages are those
// FormatMessageW gives.
#include <string>

#include "base/native_string.h"
#include "win32/error.h"
#include "win32/error_message.h"
#include "win32/system/windows_api.h"

namespace quillmere::win32 {

// Passes the last error through to the system and builds message text from FormatMessageW, asking
// in US English, then in the default language, and falling back to unknown_error_text.
DWORD GetLastError() { return static_cast<DWORD>(::GetLastError()); }
void SetLastError(DWORD code) { ::SetLastError(code); }

std::string system_message(DWORD code) {
  DWORD key = message_code(code);
  wchar_t* text = nullptr;
  ::DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, key, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  if (length == 0) {
    // No English text installed: the user's language.
    length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, key, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  // The fallback is given the caller's code, not the mapped key.
  if (length == 0 || !text) return unknown_error_text(code);
  std::u16string message(reinterpret_cast<const char16_t*>(text), length);
  ::LocalFree(text);
  // System messages end in a line break, which would split a longer line: "Access is denied.\r\n"
  // becomes "Access is denied."
  while (!message.empty() &&
         (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' ')) {
    message.pop_back();
  }
  return utf16_to_utf8_lossy(message);
}

}  // namespace quillmere::win32
