// The code a call's result carries, ERROR_SUCCESS for a success: for tests
// that compare the outcomes of calls that may succeed or fail alike.
#pragma once

#include "win32/error.h"

namespace quillmere::win32::testing {

template <class T>
DWORD code_of(const Win32Result<T>& result) {
  return result ? ERROR_SUCCESS : result.error();
}

}  // namespace quillmere::win32::testing
