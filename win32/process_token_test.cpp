// Processes under another token: a logon of a local account, and a token
// the creator made (a restricted one), with what reaches the child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "win32/account.h"
#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/security.h"
#include "win32/standin/account.h"
#include "win32/standin/test_machine.h"
#include "win32/token.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using namespace testing_child;

constexpr char16_t kUser[] = u"QlmOff_0123456789ab";
constexpr char16_t kPassword[] = u"Q#k7pass";

void add_user(std::u16string name, std::u16string password) {
  USER_INFO_1 user{};
  user.usri1_name = name.data();
  user.usri1_password = password.data();
  user.usri1_priv = USER_PRIV_USER;
  user.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
  ASSERT_TRUE(NetUserAdd(nullptr, 1, &user, nullptr));
}

std::string sid_text_of(std::u16string_view user, std::u16string_view password) {
  auto sid = standin::check_local_logon(user, password);
  if (!sid) return "";
  return NativeString::from_utf16(ConvertSidToStringSidW(*sid).value_or(u"")).wtf8();
}

Win32Result<ProcessInformation> logon_child(std::u16string_view user,
                                            std::optional<std::u16string_view> domain,
                                            std::u16string_view password,
                                            std::initializer_list<std::u16string> role) {
  StartupInfo startup;
  return CreateProcessWithLogonW(user, domain, password, 0, module_file_name().value(),
                                 child_command_line(role),
                                 CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                 nullptr, std::nullopt, startup);
}

TEST(CreateProcessWithLogon, RefusesAWrongLogonAndStartsNothing) {
  TestMachine machine;
  add_user(kUser, kPassword);
  struct Case {
    std::u16string_view user;
    std::optional<std::u16string_view> domain;
    std::u16string_view password;
    DWORD error;
  } cases[] = {
      {kUser, u".", u"Q#k7Pass", ERROR_LOGON_FAILURE},
      {kUser, u".", u"", ERROR_LOGON_FAILURE},
      {u"QlmOff_nobody", u".", kPassword, ERROR_LOGON_FAILURE},
      {kUser, u"ELSEWHERE", kPassword, ERROR_LOGON_FAILURE},
  };
  std::string marker = machine.root() + "/ran";
  for (const Case& c : cases) {
    SetLastError(0);
    auto child = logon_child(c.user, c.domain, c.password, {u"touch", text16(marker)});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
    EXPECT_EQ(GetLastError(), c.error);
  }
  StartupInfo wide;
  wide.cb = 112;
  EXPECT_EQ(CreateProcessWithLogonW(kUser, u".", kPassword, 0, module_file_name().value(),
                                    child_command_line({u"touch", text16(marker)}), 0, nullptr,
                                    std::nullopt, wide)
                .error(),
            ERROR_INVALID_PARAMETER);
  Sleep(100);
  EXPECT_FALSE(std::ifstream(marker));
}

// The suspended process already carries the account's token: its creator
// reads the user and one logon SID of its own, and the process, once
// resumed, sees the same.
TEST(CreateProcessWithLogon, TheProcessRunsWithTheAccountsTokenAndANewLogonSid) {
  TestMachine machine;
  add_user(kUser, kPassword);
  std::string report = machine.root() + "/identity";
  std::vector<std::string> logons;
  for (std::optional<std::u16string_view> domain :
       {std::optional<std::u16string_view>(u"."), std::optional<std::u16string_view>(u"quillmere"),
        std::optional<std::u16string_view>()}) {
    std::remove(report.c_str());
    auto child = logon_child(kUser, domain, kPassword, {u"identity", text16(report)});
    ASSERT_TRUE(child) << child.error();
    TokenTexts seen = token_texts(child->hProcess);
    EXPECT_EQ(seen.user, sid_text_of(kUser, kPassword));
    ASSERT_EQ(seen.logon.size(), 1u);
    EXPECT_NE(seen.logon, token_texts(GetCurrentProcess()).logon);
    // Each logon is a new one.
    EXPECT_EQ(std::find(logons.begin(), logons.end(), seen.logon[0]), logons.end());
    logons.push_back(seen.logon[0]);
    EXPECT_TRUE(seen.restricting.empty());
    auto token = OpenProcessToken(child->hProcess, TOKEN_QUERY);
    ASSERT_TRUE(token);
    TOKEN_ELEVATION elevation{1};
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(
        *token, TokenElevation, std::span(reinterpret_cast<BYTE*>(&elevation), sizeof elevation),
        &length));
    EXPECT_EQ(elevation.TokenIsElevated, 0u);

    ASSERT_EQ(ResumeThread(child->hThread).value_or(99), 1u);
    ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(GetExitCodeProcess(child->hProcess).value_or(99), 0u);
    EXPECT_EQ(await_text(report), seen.user + " " + seen.logon[0]);
  }
}

}  // namespace
}  // namespace quillmere::win32
