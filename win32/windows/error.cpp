#include "win32/error.h"

#include <windows.h>

namespace quillmere::win32 {

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD code) { ::SetLastError(code); }

}  // namespace quillmere::win32
