// For tests only: whether the program runs under Wine, which lacks or
// differs in some calls. A test that cannot run there skips itself, saying
// why; product code never asks. A Linux build never runs under Wine.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace quillmere::testing {

#ifdef _WIN32
// Wine's ntdll exports wine_get_version; Windows's does not.
inline bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
inline bool running_under_wine() { return false; }
#endif

}  // namespace quillmere::testing
