// The start of a directory listing, as both subtree walks of filesystem
// enforcement begin it.
#pragma once

#include <string>

#include "base/native_string.h"
#include "win32/constants.h"
#include "win32/file.h"

namespace quillmere::windows::filesystem {

// Every entry of `directory` ("<directory>\*"), the first one in `data`.
inline win32::Win32Result<win32::Handle> find_first_entry(const NativeString& directory,
                                                          win32::Win32FindData& data) {
  std::u16string pattern = directory.to_utf16();
  if (!pattern.empty() && pattern.back() != u'\\') pattern += u'\\';
  pattern += u'*';
  return win32::FindFirstFileExW(pattern, win32::FindExInfoBasic, data,
                                 win32::FindExSearchNameMatch, 0);
}

// Not-found codes: the object is gone (or a directory holds nothing).
inline bool is_not_found(win32::DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace quillmere::windows::filesystem
