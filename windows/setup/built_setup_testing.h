// Options for runs of the built setup program for the current user: its
// state below C:\t and a placeholder command runner at C:\r\runner.exe,
// both made here on the test machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/native_string.h"
#include "win32/file.h"
#ifdef _WIN32
#include "win32/system/test_machine.h"
#else
#include "win32/standin/path_map.h"
#endif
#include "windows/setup/options.h"

namespace quillmere::windows::testing {

inline void make_built_setup_options(WindowsSetupOptions& options) {
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t"));
  ASSERT_TRUE(win32::create_directory_all(u"C:\\r"));
  auto runner = win32::CreateFileW(u"C:\\r\\runner.exe", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL);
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
