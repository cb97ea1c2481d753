// A fresh machine root for one test: a temporary directory that
// QUILLMERE_MACHINE_ROOT points at while the object lives, removed after.
// Child processes started meanwhile inherit the same machine. A Windows
// build has its own (win32/system/test_machine.h).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include "win32/system/test_machine.h"
#else

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "win32/standin/machine_root.h"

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
  // Host path of a C: path below the drive root, e.g. drive_c("ProgramData").
  std::string drive_c(const std::string& below = "") const {
    return below.empty() ? root_ + "/drive_c" : root_ + "/drive_c/" + below;
  }
  // `prefix` itself: a fresh machine root holds nothing another test made
  // (the Windows machine adds a suffix, its machine being shared).
  std::u16string unique_name(std::u16string_view prefix) const { return std::u16string(prefix); }

 private:
  std::string root_;
  std::optional<std::string> previous_;
};

}  // namespace quillmere::win32::standin

#endif  // _WIN32

#include "base/native_string.h"
#include "win32/token.h"

namespace quillmere::win32::standin {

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
