// The share mode that lets every other open of the file read, write and
// delete: the one the file tests' opens take unless sharing is under test.
#pragma once

#include "win32/file.h"

namespace quillmere::win32::testing {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace quillmere::win32::testing
