// The children of the process tests: this test program started again through
// CreateProcessW in one of the roles of ProcessChild.Role (process_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/account.h"
#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/time.h"
#include "win32/token.h"

#ifndef _WIN32
#include "win32/standin/process_registry.h"
#endif

namespace quillmere::win32::testing_child {

inline constexpr char16_t kRoleFilter[] = u"--gtest_filter=ProcessChild.Role";

// Whether a test started this process as a child: the stand-in keeps a
// record of each process the layer started (under the test runner the role's
// filter flag alone would look like a role); a Windows build's test runner
// passes no filter.
inline bool started_as_a_child() {
#ifdef _WIN32
  return true;
#else
  return standin::own_startup_record().has_value();
#endif
}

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

// Ends a child that would otherwise outlive its test, however the test ends.
class EndsWithTheTest {
 public:
  explicit EndsWithTheTest(const Handle& process) : process_(process) {}
  ~EndsWithTheTest() { (void)TerminateProcess(process_, 1); }
  EndsWithTheTest(const EndsWithTheTest&) = delete;
  EndsWithTheTest& operator=(const EndsWithTheTest&) = delete;

 private:
  const Handle& process_;
};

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

// The first line of a file once it is whole, without its newline (up to
// 10 s): for writers that make the file before they write it, as a shell's
// redirection does.
inline std::string await_line(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !in.eof()) return line;
    Sleep(10);
  }
  return "";
}

// A local account as the setup adds the sandbox users.
inline Win32Result<void> add_user(std::u16string name, std::u16string password) {
  USER_INFO_1 user{};
  user.usri1_name = name.data();
  user.usri1_password = password.data();
  user.usri1_priv = USER_PRIV_USER;
  user.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
  return NetUserAdd(nullptr, 1, &user, nullptr);
}

// The runner's restricted token: write-restricted, least privilege, with
// these restricting SIDs.
inline Win32Result<Handle> restricted_token(const std::vector<std::string>& restricting) {
  QM_ASSIGN_OR_RETURN(Handle own, OpenProcessToken(GetCurrentProcess(), 0x1AB));
  std::vector<SecurityBuffer> sids;
  for (const auto& text : restricting) {
    QM_ASSIGN_OR_RETURN(auto sid, ConvertStringSidToSidW(text16(text)));
    sids.push_back(std::move(sid));
  }
  std::vector<SID_AND_ATTRIBUTES> entries;
  for (const auto& sid : sids) entries.push_back({sid.data(), 0});
  return CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE | LUA_TOKEN | WRITE_RESTRICTED, {}, {},
                               entries);
}

// A process's token as SID texts: its user, its logon SIDs and its
// restricting SIDs (empty texts where it could not be read).
struct TokenTexts {
  std::string user;
  std::vector<std::string> logon;
  std::vector<std::string> restricting;
};

inline std::vector<BYTE> token_class(const Handle& token, TOKEN_INFORMATION_CLASS kind) {
  DWORD needed = 0;
  if (GetTokenInformation(token, kind, {}, &needed).error() != ERROR_INSUFFICIENT_BUFFER) {
    return {};
  }
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token, kind, buffer, &needed)) return {};
  return buffer;
}

// The SID a buffer's pointer field at `offset` points to, as text.
inline std::string sid_at(const std::vector<BYTE>& buffer, std::size_t offset) {
  const BYTE* sid;
  std::memcpy(&sid, buffer.data() + offset, sizeof sid);
  auto text = ConvertSidToStringSidW(SecurityView(sid, 8 + 4 * std::size_t(sid[1])));
  return text ? NativeString::from_utf16(*text).wtf8() : "";
}

inline TokenTexts token_texts(const Handle& process) {
  TokenTexts texts;
  auto token = OpenProcessToken(process, TOKEN_QUERY);
  if (!token) return texts;
  auto user = token_class(*token, TokenUser);
  if (!user.empty()) texts.user = sid_at(user, 0);
  auto groups = [&](TOKEN_INFORMATION_CLASS kind, bool logon_only) {
    std::vector<std::string> sids;
    auto buffer = token_class(*token, kind);
    DWORD count = 0;
    if (buffer.size() >= 8) std::memcpy(&count, buffer.data(), 4);
    for (DWORD i = 0; i < count; ++i) {
      DWORD attributes;
      std::memcpy(&attributes, buffer.data() + 8 + 16 * i + 8, 4);
      if (!logon_only || (attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
        sids.push_back(sid_at(buffer, 8 + 16 * i));
      }
    }
    return sids;
  };
  texts.logon = groups(TokenGroups, true);
  texts.restricting = groups(TokenRestrictedSids, false);
  return texts;
}

}  // namespace quillmere::win32::testing_child
