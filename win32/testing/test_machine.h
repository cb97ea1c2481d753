// A fresh machine root for one test: a temporary directory that
// QUILLMERE_MACHINE_ROOT points at while the object lives, removed after.
// Child processes started meanwhile inherit the same machine. A Windows
// build has its own (win32/testing/windows_test_machine.h). Both give
// to_windows_path, the Windows path of a built program, and host_path_of,
// the path the tests' own calls outside the layer take for a layer path.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include "win32/testing/windows_test_machine.h"
#else

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/path_map.h"

namespace quillmere::win32::standin {

class TestMachine {
 public:
  TestMachine() {
    if (const char* old = ::getenv(kMachineRootVariable)) previous_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-machine-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    ::setenv(kMachineRootVariable, root_.c_str(), 1);
  }
  ~TestMachine() {
    if (previous_) {
      ::setenv(kMachineRootVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(kMachineRootVariable);
    }
    // Moved aside before it is emptied: a process of this machine still
    // ending (a reaper recording its child's exit) then finds no root to
    // write into, where it could put a record into a root half removed
    // and keep that root from going.
    std::string gone = root_ + ".gone";
    std::error_code ignored;
    std::filesystem::remove_all(::rename(root_.c_str(), gone.c_str()) == 0 ? gone : root_, ignored);
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& root() const { return root_; }
  // The root as Windows paths name it, below Z:\, the host's root.
  std::string windows_root() const { return utf16_to_utf8_lossy(to_windows_path(root_)); }
  // Host path of a C: path below the drive root, e.g. drive_c("ProgramData").
  std::string drive_c(const std::string& below = "") const {
    return below.empty() ? root_ + "/drive_c" : root_ + "/drive_c/" + below;
  }
  // `prefix` itself: a fresh machine root holds nothing another test made
  // (the Windows machine adds a suffix, its machine being shared).
  std::u16string unique_name(std::u16string_view prefix) const { return std::u16string(prefix); }
  // `sid` itself, for the same reason.
  std::string unique_sid(std::string_view sid) const { return std::string(sid); }

 private:
  std::string root_;
  std::optional<std::string> previous_;
};

}  // namespace quillmere::win32::standin

#endif  // _WIN32

#include "base/native_string.h"
#include "win32/environment.h"
#include "win32/testing/platform.h"
#include "win32/token.h"

namespace quillmere::win32::standin {

namespace test_machine_detail {

template <class Char>
std::basic_string<Char> on_test_machine(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
#ifdef _WIN32
  std::u16string root = get_environment_variable(TestMachine::kVariable).value_or(u"");
  if (root.empty()) return out;
  std::u16string escaped;
  for (char16_t unit : root) {
    escaped.push_back(unit);
    if (unit == u'\\') escaped.push_back(unit);
  }
  auto as_text = [](const std::u16string& units) {
    if constexpr (std::is_same_v<Char, char>) {
      return utf16_to_utf8_lossy(units);
    } else {
      return units;
    }
  };
  const std::basic_string<Char> plain_root = as_text(root), escaped_root = as_text(escaped);
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    bool drive = i + 2 < text.size() && (text[i] == 'C' || text[i] == 'c') && text[i + 1] == ':' &&
                 text[i + 2] == '\\' &&
                 (i == 0 || !((text[i - 1] >= 'A' && text[i - 1] <= 'Z') ||
                              (text[i - 1] >= 'a' && text[i - 1] <= 'z')));
    // A path already on the machine stays (the mapping may meet its own
    // result again).
    if (drive && text.substr(i, plain_root.size()) == plain_root &&
        (i + plain_root.size() == text.size() || text[i + plain_root.size()] == '\\')) {
      out += plain_root;
      i += plain_root.size();
    } else if (!drive) {
      out.push_back(text[i++]);
    } else if (i + 3 < text.size() && text[i + 3] == '\\') {
      out += escaped_root;  // a path in an error message's escaped form
      out.push_back('\\');
      out.push_back('\\');
      i += 4;
    } else {
      out += plain_root;
      // C:\ alone, the drive's root, is the directory itself.
      if (i + 3 < text.size()) out.push_back('\\');
      i += 3;
    }
  }
#endif
  return out;
}

}  // namespace test_machine_detail

// A test's text naming paths on C: (C:\w, \\?\C:\w, an error message's
// "C:\\w"), for the machine the test runs on. The stand-in's C: is the
// fresh machine's own, so the text stays; a Windows machine's C: is shared
// by every test running there, so each C:\ names the test machine's own
// directory instead, and no test meets what another made or left.
inline std::string on_test_machine(std::string_view text) {
  return test_machine_detail::on_test_machine(text);
}
inline std::u16string on_test_machine(std::u16string_view text) {
  return test_machine_detail::on_test_machine(text);
}

// The host path of a test's path below C:\ (e.g. "C:\\w\\link"), for the
// calls a test makes outside the layer.
inline std::filesystem::path host_path(const TestMachine& machine, std::string_view c_path) {
#ifdef _WIN32
  (void)machine;
  return std::filesystem::path(on_test_machine(utf8_to_utf16(c_path)));
#else
  std::string below(c_path.substr(std::min<std::size_t>(3, c_path.size())));
  for (char& c : below) {
    if (c == '\\') c = '/';
  }
  return machine.drive_c(below);
#endif
}

// The host path of an absolute Windows path, for the calls a test makes
// outside the layer (std::filesystem's).
inline std::filesystem::path host_path_of(std::u16string_view windows_path) {
#ifdef _WIN32
  return std::filesystem::path(std::u16string(windows_path));
#else
  auto resolved = resolve_path(windows_path);
  return resolved ? std::filesystem::path(resolved->path) : std::filesystem::path();
#endif
}

// The SID of the user this process runs as, in its string form ("" when the
// token cannot be read): the owner and grantee of what a test makes.
inline std::string current_user_sid_text() {
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  if (!token) return {};
  DWORD needed = 0;
  (void)GetTokenInformation(*token, TokenUser, {}, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed < sizeof(TOKEN_USER) || !GetTokenInformation(*token, TokenUser, buffer, &needed)) {
    return {};
  }
  TOKEN_USER user;
  std::memcpy(&user, buffer.data(), sizeof user);
  auto sid = static_cast<const BYTE*>(user.User.Sid);
  auto text = ConvertSidToStringSidW(SecurityView(sid, buffer.data() + buffer.size() - sid));
  return text ? utf16_to_utf8_lossy(*text) : std::string();
}

}  // namespace quillmere::win32::standin
