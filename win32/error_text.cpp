// The texts built from a code, over whichever system message the
// implementation gives.
#include <cstdio>
#include <string>

#include "win32/error.h"
#include "win32/error_message.h"

namespace quillmere::win32 {

std::string windows_error_text(DWORD code) { return "Windows error " + std::to_string(code); }

std::string os_error_text(DWORD code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

DWORD message_code(DWORD code) {
  return (code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code;
}

std::string unknown_error_text(DWORD code) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "Unknown error (0x%x)", code);
  return buffer;
}

}  // namespace quillmere::win32
