// The shell's known folders: the program-data folder under which the
// installations keep their state.
//
//   auto folder = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr);  // u"C:\\ProgramData"
#pragma once

#include <string>

#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/guid.h"

namespace quillmere::win32 {

inline constexpr GUID FOLDERID_ProgramData{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// The folder's path without a trailing backslash. Windows returns a
// CoTaskMemAlloc'd text that the caller frees with CoTaskMemFree; the layer
// owns that step and gives the text back: its end is looked for within
// 32,767 units, a text without one there is E_INVALIDARG. A folder the
// layer does not know is HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). The
// stand-in's program-data folder is C:\ProgramData under the machine root.
Result<std::u16string, HRESULT> SHGetKnownFolderPath(const GUID& folder, DWORD flags, const Handle* token);

}  // namespace quillmere::win32
