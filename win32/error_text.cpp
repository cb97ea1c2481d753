// The texts built from a code, over whichever system message the
// implementation gives.
#include <string>

#include "win32/error.h"

namespace quillmere::win32 {

std::string windows_error_text(DWORD code) { return "Windows error " + std::to_string(code); }

std::string os_error_text(DWORD code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quillmere::win32
