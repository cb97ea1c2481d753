#include "win32/token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <vector>

#include "base/native_string.h"
#include "win32/fault.h"
#include "win32/standin/test_machine.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;

std::string user_sid_text(const Handle& token) {
  DWORD needed = 0;
  auto probe = GetTokenInformation(token, TokenUser, {}, &needed);
  EXPECT_FALSE(probe);
  if (probe) return "";
  EXPECT_EQ(probe.error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(needed, 16u);
  std::vector<BYTE> buffer(needed);
  DWORD written = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, &written));
  EXPECT_EQ(written, needed);
  TOKEN_USER user;
  std::memcpy(&user, buffer.data(), sizeof user);
  const BYTE* sid = static_cast<const BYTE*>(user.User.Sid);
  EXPECT_EQ(sid, buffer.data() + sizeof(TOKEN_USER));  // the SID lies in the buffer
  auto text = ConvertSidToStringSidW(SecurityView(sid, buffer.data() + buffer.size()));
  EXPECT_TRUE(text);
  return text ? utf16_to_utf8_lossy(*text) : "";
}

TEST(Token, UserSidIsDerivedFromTheMachineAndTheHostUser) {
  TestMachine machine;
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  ASSERT_TRUE(token);
  std::string sid = user_sid_text(*token);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(sid, parts, std::regex(R"(S-1-5-21-(\d+)-(\d+)-(\d+)-(\d+))")))
      << sid;
  EXPECT_EQ(parts[4].str(), std::to_string(1000 + ::geteuid()));
  EXPECT_EQ(user_sid_text(*OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY)), sid);
  TestMachine other;
  EXPECT_NE(user_sid_text(*OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY)), sid);
}

TEST(Token, ElevationFollowsTheHostUserUnlessTheMachineSaysOtherwise) {
  TestMachine machine;
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  ASSERT_TRUE(token);
  auto elevated = [&] {
    TOKEN_ELEVATION record{99};
    DWORD length = 0;
    EXPECT_TRUE(GetTokenInformation(*token, TokenElevation,
                                    std::span(reinterpret_cast<BYTE*>(&record), sizeof record),
                                    &length));
    EXPECT_EQ(length, 4u);
    return record.TokenIsElevated;
  };
  EXPECT_EQ(elevated(), ::geteuid() == 0 ? 1u : 0u);
  testing::set_token_elevation(true);
  EXPECT_EQ(elevated(), 1u);
  testing::set_token_elevation(false);
  EXPECT_EQ(elevated(), 0u);
  testing::set_token_elevation(std::nullopt);
  EXPECT_EQ(elevated(), ::geteuid() == 0 ? 1u : 0u);
  BYTE small[3];
  DWORD length = 0;
  EXPECT_EQ(GetTokenInformation(*token, TokenElevation, small, &length).error(),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 4u);
}

TEST(Token, RefusesWhatItCannotDo) {
  TestMachine machine;
  auto no_query = OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE);
  ASSERT_TRUE(no_query);
  DWORD length = 0;
  EXPECT_EQ(GetTokenInformation(*no_query, TokenUser, {}, &length).error(), ERROR_ACCESS_DENIED);
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  ASSERT_TRUE(token);
  EXPECT_EQ(GetTokenInformation(*token, TokenPrivileges, {}, &length).error(),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcessToken(*token, TOKEN_QUERY).error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetTokenInformation(GetCurrentProcess(), TokenUser, {}, &length).error(),
            ERROR_INVALID_HANDLE);
  testing::fail_call("OpenProcessToken", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY).error(), ERROR_ACCESS_DENIED);
  testing::clear_faults();
}

}  // namespace
}  // namespace quillmere::win32
