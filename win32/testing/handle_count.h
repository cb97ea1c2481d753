// The count of this process's open handles, for the tests that see that an
// operation leaves none behind: the system's own count on Windows, the
// stand-in's handle table elsewhere.
#pragma once

#ifdef _WIN32
#include "win32/windows_sdk.h"
#else
#include "win32/standin/handle_table.h"
#endif

namespace quillmere::win32::testing {

inline int live_handle_count() {
#ifdef _WIN32
  ::DWORD count = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? int(count) : -1;
#else
  int count = 0;
  for (HandleValue value = 0x40; value < 0x10000; value += 4) {
    if (standin::handle_entry(value)) ++count;
  }
  return count;
#endif
}

}  // namespace quillmere::win32::testing
