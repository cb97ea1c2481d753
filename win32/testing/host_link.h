// A symbolic link made outside the layer, as a user's own tool makes one,
// for the tests of what the product does when it meets one: the system's
// CreateSymbolicLinkW on Windows, a host link between the machine's host
// paths elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "win32/testing/test_machine.h"
#ifdef _WIN32
#include "win32/windows_sdk.h"
#endif

namespace quillmere::win32::testing {

// A link at `at` naming `target`, both absolute; whether one was made is
// for the caller to read back (Wine 8's call answers TRUE and makes none).
inline void make_symbolic_link(std::u16string_view at, std::u16string_view target) {
#ifdef _WIN32
  const std::u16string link(at), to(target);
  (void)::CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(link.c_str()),
                              reinterpret_cast<const wchar_t*>(to.c_str()),
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
  std::error_code ignored;
  std::filesystem::create_symlink(standin::host_path_of(target), standin::host_path_of(at),
                                  ignored);
#endif
}

}  // namespace quillmere::win32::testing
