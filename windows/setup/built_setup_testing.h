// Options for runs of the built setup program for the current user: its
// state below C:\t and a placeholder command runner at C:\r\runner.exe,
// both made here on the test machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "base/native_string.h"
#include "win32/file.h"
#ifdef _WIN32
#include "win32/system/test_machine.h"
#else
#include "win32/standin/path_map.h"
#endif
#include "windows/setup/options.h"
#include "windows/setup/wine_install_testing.h"

namespace quillmere::windows::testing {

inline void make_built_setup_options(WindowsSetupOptions& options) {
#ifdef _WIN32
  // The drive is the machine's own: a state directory an earlier test's
  // failed install left in C:\t would be this test's.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(u"C:\\t"), ignored);
#endif
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t"));
  ASSERT_TRUE(win32::create_directory_all(u"C:\\r"));
  // On Windows an earlier test's runner may be there.
  auto runner = win32::CreateFileW(u"C:\\r\\runner.exe", GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(runner);
  std::string_view bytes = "placeholder runner";
  ASSERT_TRUE(win32::WriteFile(
      *runner, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  options = WindowsSetupOptions{}
                .with_state_directory(NativeString("C:\\t"))
                .value()
                .with_setup_helper_path(NativeString::from_utf16(
                    win32::standin::to_windows_path(QUILLMERE_SETUP_HELPER_PROGRAM)))
                .value()
                .with_command_runner_path(NativeString("C:\\r\\runner.exe"))
                .value();
}

}  // namespace quillmere::windows::testing
