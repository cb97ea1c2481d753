// What both implementations of system_message share: the code whose message
// a code reads as (an HRESULT of the Win32 facility reads as its Win32 code),
// and the text of a code the system has no message for.
#pragma once

#include <string>

#include "win32/error.h"

namespace quillmere::win32 {

DWORD message_code(DWORD code);
// "Unknown error (0x{hex})".
std::string unknown_error_text(DWORD code);

}  // namespace quillmere::win32
