// Windows error codes as the layer's calls return them, and the result type
// that carries them. A failed call yields the code Windows would have left in
// GetLastError (or the HRESULT/NTSTATUS the call returns).
//
//   Win32Result<Handle> file = CreateFileW(path, GENERIC_READ, ...);
//   if (!file && file.error() == ERROR_FILE_NOT_FOUND) ...
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "win32/constants.h"

namespace quillmere::win32 {

using DWORD = std::uint32_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using BOOL = int;

template <class T>
using Win32Result = Result<T, DWORD>;
// The result of a COM-style call: the failing HRESULT, or the value (an
// HRESULT itself where success has more than one code, as S_OK and S_FALSE).
template <class T>
using HResult = Result<T, HRESULT>;

// The last error of this thread, as a Windows call leaves it. Failed calls
// of the layer set it to their code; CreateFileW sets ERROR_ALREADY_EXISTS
// after opening an existing file with CREATE_ALWAYS or OPEN_ALWAYS and
// ERROR_SUCCESS after creating one.
DWORD GetLastError();
void SetLastError(DWORD code);

// "Windows error {code}", the code in decimal: the form messages show.
std::string windows_error_text(DWORD code);

// The system's message for a code, as FormatMessageW gives it without the
// trailing line break (for example "Access is denied."); an HRESULT of the
// Win32 facility reads as its Win32 code (0x80070005 too is "Access is
// denied."); codes the layer does not know read "Unknown error (0x{hex})".
std::string system_message(DWORD code);

// The system message followed by " (os error {code})": the text of an I/O
// error built from a Windows code.
std::string os_error_text(DWORD code);

}  // namespace quillmere::win32
