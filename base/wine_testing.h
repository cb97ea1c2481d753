// For tests of the Windows build only: whether the program runs under Wine,
// which lacks or differs in some calls. A test that cannot run there skips
// itself, saying why; product code never asks.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace quillmere::testing {

// Wine's ntdll exports wine_get_version; Windows's does not.
inline bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace quillmere::testing
#endif
