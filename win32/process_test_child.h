// The children of the process tests: this test program started again through
// CreateProcessW in one of the roles of ProcessChild.Role (process_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/process.h"
#include "win32/time.h"

namespace quillmere::win32::testing_child {

inline constexpr char16_t kRoleFilter[] = u"--gtest_filter=ProcessChild.Role";

inline std::u16string child_command_line(std::initializer_list<std::u16string> role) {
  std::vector<std::u16string> arguments{module_file_name().value_or(u""), kRoleFilter};
  arguments.insert(arguments.end(), role.begin(), role.end());
  return join_command_line(arguments);
}

// Starts a child in `role`, inheriting nothing.
inline Win32Result<ProcessInformation> start_child(std::initializer_list<std::u16string> role,
                                                   DWORD flags = 0) {
  StartupInfo startup;
  return CreateProcessW(std::nullopt, child_command_line(role), nullptr, nullptr, false,
                        flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        std::nullopt, startup);
}

inline std::u16string text16(std::uint64_t number) {
  return NativeString(std::to_string(number)).to_utf16();
}
inline std::u16string text16(const std::string& text) { return NativeString(text).to_utf16(); }

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp") << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// The text of a file once it exists (up to 10 s).
inline std::string await_text(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      return content.str();
    }
    Sleep(10);
  }
  return "";
}

}  // namespace quillmere::win32::testing_child
