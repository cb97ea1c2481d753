// Options for runs of the built setup program for the current user: its
// state below C:\t and a placeholder command runner at C:\r\runner.exe,
// both made here on the test machine (on Windows in its own directory).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/setup/options.h"
#include "windows/setup/wine_install_testing.h"

namespace quillmere::windows::testing {

// Made while a TestMachine lives: on Windows both directories are in its
// own directory, and go with it.
inline void make_built_setup_options(WindowsSetupOptions& options) {
  const std::u16string state = win32::standin::on_test_machine(u"C:\\t");
  const std::u16string runner_path = win32::standin::on_test_machine(u"C:\\r\\runner.exe");
  ASSERT_TRUE(win32::create_directory_all(state));
  ASSERT_TRUE(win32::create_directory_all(win32::standin::on_test_machine(u"C:\\r")));
  auto runner =
      win32::CreateFileW(runner_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(runner);
  std::string_view bytes = "placeholder runner";
  ASSERT_TRUE(win32::WriteFile(
      *runner, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  options = WindowsSetupOptions{}
                .with_state_directory(NativeString::from_utf16(state))
                .value()
                .with_setup_helper_path(NativeString::from_utf16(
                    win32::standin::to_windows_path(QUILLMERE_SETUP_HELPER_PROGRAM)))
                .value()
                .with_command_runner_path(NativeString::from_utf16(runner_path))
                .value();
}

}  // namespace quillmere::windows::testing
