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

// Whether files keep the DACLs they are given. Wine's do not: it turns a DACL
// into Unix mode bits and reads one back from them, so an owner-only
// protected DACL never reads back as set, and a store (the grant store, the
// capability state) refuses to write or load a file there.
inline bool files_keep_dacls() { return !running_under_wine(); }

// For a test that needs a store file written or loaded (or locked).
#define QM_SKIP_WITHOUT_FILE_DACLS()                                                          \
  if (!::quillmere::testing::files_keep_dacls())                                              \
  GTEST_SKIP() << "Wine keeps no file DACLs (it reads one back from the Unix mode bits), so " \
                  "the store refuses every store file it cannot read back as owner-only"

}  // namespace quillmere::testing
