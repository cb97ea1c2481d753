#include "win32/account.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/fault.h"
#include "win32/standin/account.h"
#include "win32/standin/machine_store.h"
#include "win32/standin/test_machine.h"
#include "win32/standin/token.h"

namespace quillmere::win32 {
namespace {

constexpr DWORD kSandboxFlags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;

class AccountTest : public ::testing::Test {
 protected:
  Win32Result<void> add_group(std::u16string name, std::u16string comment = u"managed") {
    LOCALGROUP_INFO_1 info{name.data(), comment.data()};
    return NetLocalGroupAdd(nullptr, 1, &info, nullptr);
  }
  Win32Result<void> add_user(std::u16string name, std::u16string password,
                             DWORD priv = USER_PRIV_USER, DWORD flags = kSandboxFlags,
                             DWORD* parameter = nullptr) {
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = priv;
    info.usri1_flags = flags;
    return NetUserAdd(nullptr, 1, &info, parameter);
  }
  Win32Result<void> add_member(std::u16string_view group, std::u16string member) {
    LOCALGROUP_MEMBERS_INFO_3 entry{member.data()};
    return NetLocalGroupAddMembers(nullptr, group, 3, &entry, 1);
  }
  Win32Result<void> set_flags(std::u16string_view user, DWORD flags) {
    USER_INFO_1008 info{flags};
    return NetUserSetInfo(nullptr, user, 1008, &info, nullptr);
  }
  // The user's level-1 record, checked for the layout callers rely on.
  USER_INFO_1 user_record(std::u16string_view user, std::u16string_view spelling = {}) {
    BYTE* buffer = nullptr;
    EXPECT_TRUE(NetUserGetInfo(nullptr, user, 1, &buffer));
    DWORD size = 0;
    EXPECT_EQ(NetApiBufferSize(buffer, &size), NERR_Success);
    EXPECT_GE(size, sizeof(USER_INFO_1));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
    USER_INFO_1 info;
    std::memcpy(&info, buffer, sizeof info);
    auto inside = [&](const char16_t* text) {
      auto* at = reinterpret_cast<const BYTE*>(text);
      return at >= buffer + sizeof info && at < buffer + size;
    };
    EXPECT_TRUE(inside(info.usri1_name) && inside(info.usri1_comment));
    EXPECT_EQ(std::u16string_view(info.usri1_name), spelling.empty() ? user : spelling);
    EXPECT_EQ(info.usri1_password, nullptr);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    info.usri1_name = nullptr;  // freed with the buffer
    info.usri1_comment = info.usri1_home_dir = info.usri1_script_path = nullptr;
    return info;
  }
  std::vector<std::u16string> local_groups(std::u16string_view user, DWORD flags) {
    BYTE* buffer = nullptr;
    DWORD read = 0, total = 0;
    EXPECT_TRUE(NetUserGetLocalGroups(nullptr, user, 0, flags, &buffer, MAX_PREFERRED_LENGTH, &read,
                                      &total));
    EXPECT_EQ(read, total);
    DWORD size = 0;
    EXPECT_EQ(NetApiBufferSize(buffer, &size), NERR_Success);
    EXPECT_GE(size, read * sizeof(LOCALGROUP_USERS_INFO_0));
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < read; ++i) {
      LOCALGROUP_USERS_INFO_0 entry;
      std::memcpy(&entry, buffer + i * sizeof entry, sizeof entry);
      auto* at = reinterpret_cast<const BYTE*>(entry.lgrui0_name);
      EXPECT_TRUE(at >= buffer + read * sizeof entry && at < buffer + size);
      names.emplace_back(entry.lgrui0_name);
    }
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    return names;
  }
  // LookupAccountSidW through its size query, as the setup does.
  std::u16string name_of(std::u16string_view sid_text) {
    SecurityBuffer sid = *ConvertStringSidToSidW(sid_text);
    DWORD name_size = 0, domain_size = 0;
    SID_NAME_USE use{};
    auto query = LookupAccountSidW(nullptr, sid, {}, &name_size, {}, &domain_size, &use);
    EXPECT_EQ(query.error(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::u16string name(name_size, u'\0'), domain(domain_size, u'\0');
    EXPECT_TRUE(LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use));
    name.resize(name_size);
    return name;
  }
  // LookupAccountNameW through its size query.
  Win32Result<std::u16string> sid_of(std::u16string_view name) {
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use{};
    auto query = LookupAccountNameW(nullptr, name, {}, &sid_size, {}, &domain_size, &use);
    if (query.error() != ERROR_INSUFFICIENT_BUFFER) return Err(query.error());
    SecurityBuffer sid(sid_size);
    std::u16string domain(domain_size, u'\0');
    QM_RETURN_IF_ERROR(
        LookupAccountNameW(nullptr, name, sid, &sid_size, domain, &domain_size, &use));
    EXPECT_EQ(domain_size, domain.size() - 1);
    return ConvertSidToStringSidW(sid);
  }

  standin::TestMachine machine_;
};

// The stored password form against OpenSSL's own PBKDF2: keys shorter than,
// equal to and longer than the hash block (a longer key is hashed first),
// no salt, and one, two and the stored number of rounds.
TEST(PasswordHash, MatchesOpenSslsPbkdf2) {
  const struct {
    std::size_t password_bytes, salt_bytes;
    int iterations;
  } cases[] = {{0, 16, 1}, {18, 16, 2}, {64, 16, 3}, {65, 0, 2}, {130, 16, 10000}, {40, 7, 10000}};
  for (const auto& c : cases) {
    std::vector<unsigned char> password(c.password_bytes), salt(c.salt_bytes);
    for (std::size_t i = 0; i < password.size(); ++i)
      password[i] = static_cast<unsigned char>(i * 7 + 1);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned char expected[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), c.iterations, EVP_sha256(),
                                sizeof expected, expected),
              1);
    auto derived = standin::pbkdf2_hmac_sha256(password, salt, c.iterations);
    EXPECT_EQ(0, std::memcmp(derived.data(), expected, sizeof expected))
        << c.password_bytes << " password bytes, " << c.salt_bytes << " salt bytes, "
        << c.iterations << " rounds";
  }
}

// The setup's provisioning, twice: the second run finds group and user,
// resets the password and rewrites the flags, which repairs a disabled or
// locked-out user.
TEST_F(AccountTest, ProvisioningTwiceRepairsTheUser) {
  ASSERT_TRUE(add_group(u"QlmGrp_0123456789ab"));
  ASSERT_TRUE(add_user(u"QlmOff_0123456789ab", u"Q#k7first"));
  EXPECT_EQ(user_record(u"QlmOff_0123456789ab").usri1_flags, kSandboxFlags);
  ASSERT_TRUE(set_flags(u"QlmOff_0123456789ab", kSandboxFlags | UF_ACCOUNTDISABLE));
  testing::lock_out_user(u"QlmOff_0123456789ab");
  USER_INFO_1 broken = user_record(u"qlmoff_0123456789AB", u"QlmOff_0123456789ab");
  EXPECT_EQ(broken.usri1_flags, kSandboxFlags | UF_ACCOUNTDISABLE | UF_LOCKOUT);
  EXPECT_EQ(standin::check_local_logon(u"QlmOff_0123456789ab", u"Q#k7first").error(),
            ERROR_ACCOUNT_DISABLED);

  EXPECT_EQ(add_group(u"QlmGrp_0123456789ab", u"other").error(), ERROR_ALIAS_EXISTS);
  EXPECT_EQ(add_user(u"QlmOff_0123456789ab", u"Q#k7second").error(), NERR_UserExists);
  std::u16string password = u"Q#k7second";
  USER_INFO_1003 reset{password.data()};
  ASSERT_TRUE(NetUserSetInfo(nullptr, u"QlmOff_0123456789ab", 1003, &reset, nullptr));
  ASSERT_TRUE(set_flags(u"QlmOff_0123456789ab", kSandboxFlags));

  USER_INFO_1 repaired = user_record(u"QlmOff_0123456789ab");
  EXPECT_EQ(repaired.usri1_priv, USER_PRIV_USER);
  EXPECT_EQ(repaired.usri1_flags, kSandboxFlags);
  EXPECT_EQ(standin::check_local_logon(u"QlmOff_0123456789ab", u"Q#k7first").error(),
            ERROR_LOGON_FAILURE);
  auto logon = standin::check_local_logon(u"QlmOff_0123456789ab", u"Q#k7second");
  ASSERT_TRUE(logon);
  EXPECT_EQ(*ConvertSidToStringSidW(*logon), *sid_of(u"QlmOff_0123456789ab"));
  // Only a hash is kept.
  auto store = standin::read_machine_store("accounts");
  ASSERT_TRUE(store);
  EXPECT_NE(store->find("QlmOff_0123456789ab"), std::string::npos);
  EXPECT_EQ(store->find("Q#k7second"), std::string::npos);
}

// Users under its localised name, found by SID; memberships direct and
// through another group; administrators reported by their privilege level.
TEST_F(AccountTest, GroupsAndMemberships) {
  ASSERT_TRUE(add_group(u"QlmGrp_k"));
  ASSERT_TRUE(add_user(u"QlmOn_k", u"pw"));
  ASSERT_TRUE(add_member(u"QlmGrp_k", u"QlmOn_k"));
  EXPECT_EQ(add_member(u"QlmGrp_k", u"QUILLMERE\\QlmOn_k").error(), ERROR_MEMBER_IN_ALIAS);
  std::u16string users = name_of(u"S-1-5-32-545");
  EXPECT_NE(users, u"Users");
  // New users belong to Users already, as on Windows.
  EXPECT_EQ(add_member(users, u".\\QlmOn_k").error(), ERROR_MEMBER_IN_ALIAS);
  EXPECT_EQ(local_groups(u"QlmOn_k", LG_INCLUDE_INDIRECT),
            (std::vector<std::u16string>{users, u"QlmGrp_k"}));

  // Backup Operators reached through the managed group.
  std::u16string backup = name_of(u"S-1-5-32-551");
  ASSERT_TRUE(add_member(backup, u"QlmGrp_k"));
  EXPECT_EQ(local_groups(u"QlmOn_k", 0), (std::vector<std::u16string>{users, u"QlmGrp_k"}));
  EXPECT_EQ(local_groups(u"QlmOn_k", LG_INCLUDE_INDIRECT),
            (std::vector<std::u16string>{users, backup, u"QlmGrp_k"}));
  EXPECT_EQ(*sid_of(backup), u"S-1-5-32-551");

  EXPECT_EQ(user_record(u"QlmOn_k").usri1_priv, USER_PRIV_USER);
  ASSERT_TRUE(add_member(name_of(u"S-1-5-32-544"), u"QlmOn_k"));
  EXPECT_EQ(user_record(u"QlmOn_k").usri1_priv, USER_PRIV_ADMIN);

  ASSERT_TRUE(add_user(u"Lonely", u"pw"));
  ASSERT_TRUE(NetLocalGroupDel(nullptr, users));  // no group at all is possible
  EXPECT_TRUE(local_groups(u"Lonely", LG_INCLUDE_INDIRECT).empty());

  struct Case {
    std::u16string group, member;
    DWORD code;
  };
  const Case refused[] = {{u"NoSuchGroup", u"QlmOn_k", NERR_GroupNotFound},
                          {u"QlmGrp_k", u"NoSuchUser", ERROR_NO_SUCH_MEMBER},
                          {u"QlmGrp_k", u"QlmGrp_k", ERROR_NO_SUCH_MEMBER},
                          {u"QlmGrp_k", u"OTHER\\QlmOn_k", ERROR_NO_SUCH_MEMBER}};
  for (const Case& c : refused) {
    EXPECT_EQ(add_member(c.group, c.member).error(), c.code) << c.member.size();
  }
}

TEST_F(AccountTest, LookupsFollowTheSizeProtocol) {
  ASSERT_TRUE(add_user(u"QlmOff_k", u"pw"));
  ASSERT_TRUE(add_group(u"QlmGrp_k"));
  auto user = sid_of(u"QlmOff_k");
  auto group = sid_of(u"QlmGrp_k");
  ASSERT_TRUE(user && group);
  // Under the current user's machine numbers, each with its own id.
  std::u16string current = *ConvertSidToStringSidW(standin::current_user_sid());
  std::u16string machine = current.substr(0, current.rfind(u'-') + 1);
  EXPECT_TRUE(user->starts_with(machine)) << std::string(user->begin(), user->end());
  EXPECT_TRUE(group->starts_with(machine));
  EXPECT_NE(*user, current);
  EXPECT_NE(*user, *group);
  EXPECT_EQ(*sid_of(u"QUILLMERE\\qlmoff_k"), *user);
  EXPECT_EQ(name_of(*user), u"QlmOff_k");
  EXPECT_FALSE(name_of(current).empty());  // the current user resolves too
  EXPECT_EQ(sid_of(u"NoSuchAccount").error(), ERROR_NONE_MAPPED);

  // A SID buffer large enough with too small a domain still reports both sizes.
  SecurityBuffer sid(64);
  std::u16string domain(3, u'\0');
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  EXPECT_EQ(
      LookupAccountNameW(nullptr, u"QlmOff_k", sid, &sid_size, domain, &domain_size, &use).error(),
      ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(sid_size, 28u);
  EXPECT_EQ(domain_size, standin::kComputerDomain.size() + 1);
  SecurityBuffer unknown = *ConvertStringSidToSidW(u"S-1-5-32-999");
  DWORD name_size = 0;
  EXPECT_EQ(LookupAccountSidW(nullptr, unknown, {}, &name_size, {}, &domain_size, &use).error(),
            ERROR_NONE_MAPPED);
}

TEST_F(AccountTest, RemovalAndRefusals) {
  ASSERT_TRUE(add_group(u"QlmGrp_k"));
  ASSERT_TRUE(add_user(u"QlmOff_k", u"pw"));
  ASSERT_TRUE(add_member(u"QlmGrp_k", u"QlmOff_k"));
  ASSERT_TRUE(NetUserDel(nullptr, u"QlmOff_k"));
  EXPECT_EQ(NetUserDel(nullptr, u"QlmOff_k").error(), NERR_UserNotFound);
  EXPECT_EQ(sid_of(u"QlmOff_k").error(), ERROR_NONE_MAPPED);
  ASSERT_TRUE(NetLocalGroupDel(nullptr, u"QlmGrp_k"));
  EXPECT_EQ(NetLocalGroupDel(nullptr, u"QlmGrp_k").error(), NERR_GroupNotFound);
  BYTE* buffer = nullptr;
  EXPECT_EQ(NetUserGetInfo(nullptr, u"QlmOff_k", 1, &buffer).error(), NERR_UserNotFound);

  struct Case {
    std::u16string name;
    DWORD priv, flags, code, parameter;
  };
  const Case refused[] = {
      {u"", USER_PRIV_USER, kSandboxFlags, NERR_BadUsername, USER_NAME_PARMNUM},
      {u"a23456789012345678901", USER_PRIV_USER, kSandboxFlags, NERR_BadUsername,
       USER_NAME_PARMNUM},
      {u"a/b", USER_PRIV_USER, kSandboxFlags, NERR_BadUsername, USER_NAME_PARMNUM},
      {u"admin", USER_PRIV_ADMIN, kSandboxFlags, ERROR_INVALID_PARAMETER, USER_PRIV_PARMNUM},
      {u"plain", USER_PRIV_USER, UF_SCRIPT, ERROR_INVALID_PARAMETER, USER_FLAGS_PARMNUM},
  };
  for (const Case& c : refused) {
    DWORD parameter = 0;
    EXPECT_EQ(add_user(c.name, u"pw", c.priv, c.flags, &parameter).error(), c.code);
    EXPECT_EQ(parameter, c.parameter);
  }
  ASSERT_TRUE(add_group(u"Taken"));
  EXPECT_EQ(add_user(u"Taken", u"pw").error(), NERR_GroupExists);
  ASSERT_TRUE(add_user(u"Person", u"pw"));
  EXPECT_EQ(add_group(u"Person").error(), NERR_UserExists);
  EXPECT_EQ(NetUserGetInfo(nullptr, u"Person", 2, &buffer).error(), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetInfo(u"\\\\server", u"Person", 1, &buffer).error(), ERROR_BAD_NETPATH);
  testing::fail_call("NetUserAdd", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(add_user(u"Other", u"pw").error(), ERROR_ACCESS_DENIED);
  testing::clear_faults();
}

// The buffer faults reach the callers' layout checks through the account calls.
TEST_F(AccountTest, BufferFaultsShowInTheRecords) {
  ASSERT_TRUE(add_user(u"QlmOff_k", u"pw"));
  BYTE* buffer = nullptr;
  DWORD size = 0;
  testing::corrupt_next_net_buffer(testing::NetBufferFault::Short);
  ASSERT_TRUE(NetUserGetInfo(nullptr, u"QlmOff_k", 1, &buffer));
  EXPECT_EQ(NetApiBufferSize(buffer, &size), NERR_Success);
  EXPECT_LT(size, sizeof(USER_INFO_1));
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  testing::corrupt_next_net_buffer(testing::NetBufferFault::Misaligned);
  DWORD read = 0, total = 0;
  ASSERT_TRUE(NetUserGetLocalGroups(nullptr, u"QlmOff_k", 0, LG_INCLUDE_INDIRECT, &buffer,
                                    MAX_PREFERRED_LENGTH, &read, &total));
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
}

}  // namespace
}  // namespace quillmere::win32
