#include "win32/account.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/testing/test_machine.h"
#ifndef _WIN32
#include "win32/standin/account.h"
#include "win32/standin/machine_store.h"
#endif

namespace quillmere::win32 {
namespace {

constexpr DWORD kSandboxFlags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;

// Under Wine, NetUserAdd of an existing user and NetUserDel of a missing
// one succeed, and LookupAccountNameW finds no account NetUserAdd made.
bool accounts_as_windows() {
#ifdef _WIN32
  return !quillmere::testing::running_under_wine();
#else
  return true;
#endif
}
#define SKIP_UNDER_WINE()                                                                    \
  if (!accounts_as_windows())                                                                \
  GTEST_SKIP() << "Wine's local accounts: NetUserAdd of an existing user and NetUserDel of " \
                  "a missing one succeed, LookupAccountNameW finds no account NetUserAdd made"

class AccountTest : public ::testing::Test {
 protected:
  // The accounts a test makes go with it: the machine may be a real one.
  void TearDown() override {
    for (const std::u16string& user : users_) (void)NetUserDel(nullptr, user);
    for (const std::u16string& group : groups_) (void)NetLocalGroupDel(nullptr, group);
  }
  // An account name of this test (at most 20 characters).
  std::u16string name(std::u16string_view prefix) const { return machine_.unique_name(prefix); }

  Win32Result<void> add_group(std::u16string name, std::u16string comment = u"managed") {
    LOCALGROUP_INFO_1 info{name.data(), comment.data()};
    auto added = NetLocalGroupAdd(nullptr, 1, &info, nullptr);
    if (added) groups_.push_back(name);
    return added;
  }
  Win32Result<void> add_user(std::u16string name, std::u16string password,
                             DWORD priv = USER_PRIV_USER, DWORD flags = kSandboxFlags,
                             DWORD* parameter = nullptr) {
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = priv;
    info.usri1_flags = flags;
    auto added = NetUserAdd(nullptr, 1, &info, parameter);
    if (added) users_.push_back(name);
    return added;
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
    domain_ = domain.substr(0, domain_size);
    return ConvertSidToStringSidW(sid);
  }

  standin::TestMachine machine_;
  std::vector<std::u16string> users_, groups_;
  std::u16string domain_;  // of the last sid_of
};

#ifndef _WIN32
// The stand-in's stored password form against OpenSSL's own PBKDF2: keys shorter than,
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
#endif  // _WIN32

// The setup's provisioning, twice: the second run finds group and user,
// resets the password and rewrites the flags, which repairs a disabled or
// locked-out user.
TEST_F(AccountTest, ProvisioningTwiceRepairsTheUser) {
  SKIP_UNDER_WINE();
  const std::u16string group = name(u"QlmGrp"), user = name(u"QlmOff");
  ASSERT_TRUE(add_group(group));
  ASSERT_TRUE(add_user(user, u"Q#k7first"));
  EXPECT_EQ(user_record(user).usri1_flags, kSandboxFlags);
  ASSERT_TRUE(set_flags(user, kSandboxFlags | UF_ACCOUNTDISABLE));
#ifndef _WIN32
  // The stand-in's lockout, as failed logons would leave it.
  testing::lock_out_user(user);
  USER_INFO_1 broken = user_record(ascii_other_case(user), user);
  EXPECT_EQ(broken.usri1_flags, kSandboxFlags | UF_ACCOUNTDISABLE | UF_LOCKOUT);
  EXPECT_EQ(standin::check_local_logon(user, u"Q#k7first").error(), ERROR_ACCOUNT_DISABLED);
#else
  USER_INFO_1 broken = user_record(ascii_other_case(user), user);
  EXPECT_EQ(broken.usri1_flags & ~UF_LOCKOUT, kSandboxFlags | UF_ACCOUNTDISABLE);
#endif

  EXPECT_EQ(add_group(group, u"other").error(), ERROR_ALIAS_EXISTS);
  EXPECT_EQ(add_user(user, u"Q#k7second").error(), NERR_UserExists);
  std::u16string password = u"Q#k7second";
  USER_INFO_1003 reset{password.data()};
  ASSERT_TRUE(NetUserSetInfo(nullptr, user, 1003, &reset, nullptr));
  ASSERT_TRUE(set_flags(user, kSandboxFlags));

  USER_INFO_1 repaired = user_record(user);
  EXPECT_EQ(repaired.usri1_priv, USER_PRIV_USER);
  EXPECT_EQ(repaired.usri1_flags, kSandboxFlags);
#ifndef _WIN32
  EXPECT_EQ(standin::check_local_logon(user, u"Q#k7first").error(), ERROR_LOGON_FAILURE);
  auto logon = standin::check_local_logon(user, u"Q#k7second");
  ASSERT_TRUE(logon);
  EXPECT_EQ(*ConvertSidToStringSidW(*logon), *sid_of(user));
  // Only a hash is kept.
  auto store = standin::read_machine_store("accounts");
  ASSERT_TRUE(store);
  EXPECT_NE(store->find(utf16_to_utf8_lossy(user)), std::string::npos);
  EXPECT_EQ(store->find("Q#k7second"), std::string::npos);
#endif
}

// Users under its localised name, found by SID; memberships direct and
// through another group; administrators reported by their privilege level.
TEST_F(AccountTest, GroupsAndMemberships) {
  SKIP_UNDER_WINE();
  const std::u16string group = name(u"QlmGrp"), user = name(u"QlmOn");
  ASSERT_TRUE(add_group(group));
  ASSERT_TRUE(add_user(user, u"Q#k7pw"));
  ASSERT_TRUE(add_member(group, user));
  ASSERT_TRUE(sid_of(user));
  EXPECT_EQ(add_member(group, domain_ + u"\\" + user).error(), ERROR_MEMBER_IN_ALIAS);
  std::u16string users = name_of(u"S-1-5-32-545");
#ifndef _WIN32
  EXPECT_NE(users, u"Users");  // the stand-in's is localised
#endif
  // New users belong to Users already, as on Windows.
  EXPECT_EQ(add_member(users, u".\\" + user).error(), ERROR_MEMBER_IN_ALIAS);
  EXPECT_EQ(local_groups(user, LG_INCLUDE_INDIRECT), (std::vector<std::u16string>{users, group}));

  // Backup Operators reached through the managed group.
  std::u16string backup = name_of(u"S-1-5-32-551");
  ASSERT_TRUE(add_member(backup, group));
  EXPECT_EQ(local_groups(user, 0), (std::vector<std::u16string>{users, group}));
  EXPECT_EQ(local_groups(user, LG_INCLUDE_INDIRECT),
            (std::vector<std::u16string>{users, backup, group}));
  EXPECT_EQ(*sid_of(backup), u"S-1-5-32-551");

  EXPECT_EQ(user_record(user).usri1_priv, USER_PRIV_USER);
  ASSERT_TRUE(add_member(name_of(u"S-1-5-32-544"), user));
  EXPECT_EQ(user_record(user).usri1_priv, USER_PRIV_ADMIN);

#ifndef _WIN32
  // Only on a machine of its own: no group at all is possible.
  ASSERT_TRUE(add_user(u"Lonely", u"pw"));
  ASSERT_TRUE(NetLocalGroupDel(nullptr, users));
  EXPECT_TRUE(local_groups(u"Lonely", LG_INCLUDE_INDIRECT).empty());
#endif

  struct Case {
    std::u16string group, member;
    DWORD code;
  };
  const Case refused[] = {{name(u"NoSuchGroup"), user, NERR_GroupNotFound},
                          {group, name(u"NoSuchUser"), ERROR_NO_SUCH_MEMBER},
                          {group, group, ERROR_NO_SUCH_MEMBER},
                          {group, u"OTHER\\" + user, ERROR_NO_SUCH_MEMBER}};
  for (const Case& c : refused) {
    EXPECT_EQ(add_member(c.group, c.member).error(), c.code) << utf16_to_utf8_lossy(c.member);
  }
}

// The names an enumeration hands out, the buffer freed; its error as is.
template <typename Enumerate>
Win32Result<std::vector<std::u16string>> listed_names(Enumerate enumerate) {
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0;
  QM_RETURN_IF_ERROR(enumerate(&buffer, &read, &total));
  EXPECT_EQ(read, total);
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < read; ++i) {
    char16_t* name = nullptr;
    std::memcpy(&name, buffer + i * sizeof name, sizeof name);
    names.emplace_back(name);
  }
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  return names;
}
Win32Result<std::vector<std::u16string>> all_users() {
  return listed_names([](BYTE** buffer, DWORD* read, DWORD* total) {
    DWORD resume = 7;
    auto listed = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, buffer, 16, read, total, &resume);
    EXPECT_EQ(resume, 0u);
    return listed;
  });
}
Win32Result<std::vector<std::u16string>> all_groups() {
  return listed_names([](BYTE** buffer, DWORD* read, DWORD* total) {
    return NetLocalGroupEnum(nullptr, 0, buffer, MAX_PREFERRED_LENGTH, read, total, nullptr);
  });
}
bool lists(const std::vector<std::u16string>& names, std::u16string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Every user and group at once, whatever the preferred size: what is made
// appears, what is removed goes.
TEST_F(AccountTest, EnumerationsListEveryUserAndGroup) {
  auto users = all_users();
  ASSERT_TRUE(users) << users.error();
  EXPECT_FALSE(users->empty());  // the current user at least
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetUserEnum(nullptr, 99, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read,
                        &total, nullptr)
                .error(),
            ERROR_INVALID_LEVEL);
  auto groups = all_groups();
  ASSERT_TRUE(groups) << groups.error();
  SKIP_UNDER_WINE();
  const std::u16string user = name(u"QlmOn"), group = name(u"QlmGrp");
  ASSERT_TRUE(add_user(user, u"Q#k7pw"));
  ASSERT_TRUE(add_group(group));
  EXPECT_TRUE(lists(all_users().value(), user));
  EXPECT_TRUE(lists(all_groups().value(), group));
  EXPECT_EQ(all_users()->size(), users->size() + 1);
  EXPECT_EQ(all_groups()->size(), groups->size() + 1);
  ASSERT_TRUE(NetUserDel(nullptr, user));
  ASSERT_TRUE(NetLocalGroupDel(nullptr, group));
  EXPECT_EQ(all_users().value(), *users);
  EXPECT_EQ(all_groups().value(), *groups);
}

TEST_F(AccountTest, LookupsFollowTheSizeProtocol) {
  SKIP_UNDER_WINE();
  const std::u16string user_name = name(u"QlmOff"), group_name = name(u"QlmGrp");
  ASSERT_TRUE(add_user(user_name, u"Q#k7pw"));
  ASSERT_TRUE(add_group(group_name));
  auto user = sid_of(user_name);
  auto group = sid_of(group_name);
  ASSERT_TRUE(user && group);
  const std::u16string domain = domain_;
  // Under the machine's numbers, each with its own id.
  std::u16string machine = user->substr(0, user->rfind(u'-') + 1);
  EXPECT_TRUE(machine.starts_with(u"S-1-5-21-")) << utf16_to_utf8_lossy(*user);
  EXPECT_TRUE(group->starts_with(machine));
  EXPECT_NE(*user, *group);
  EXPECT_EQ(*sid_of(domain + u"\\" + ascii_other_case(user_name)), *user);
  EXPECT_EQ(name_of(*user), user_name);
  std::u16string current = utf8_to_utf16(standin::current_user_sid_text());
  EXPECT_NE(*user, current);
  EXPECT_FALSE(name_of(current).empty());  // the current user resolves too
#ifndef _WIN32
  EXPECT_TRUE(current.starts_with(machine));  // the stand-in's host user is local
#endif
  EXPECT_EQ(sid_of(name(u"NoSuchAccount")).error(), ERROR_NONE_MAPPED);

  // A SID buffer large enough with too small a domain still reports both sizes.
  SecurityBuffer sid(64);
  std::u16string too_small(1, u'\0');
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  EXPECT_EQ(
      LookupAccountNameW(nullptr, user_name, sid, &sid_size, too_small, &domain_size, &use).error(),
      ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(sid_size, 28u);
  EXPECT_EQ(domain_size, domain.size() + 1);
  SecurityBuffer unknown = *ConvertStringSidToSidW(u"S-1-5-32-999");
  DWORD name_size = 0;
  EXPECT_EQ(LookupAccountSidW(nullptr, unknown, {}, &name_size, {}, &domain_size, &use).error(),
            ERROR_NONE_MAPPED);
}

TEST_F(AccountTest, RemovalAndRefusals) {
  SKIP_UNDER_WINE();
  const std::u16string group = name(u"QlmGrp"), user = name(u"QlmOff");
  ASSERT_TRUE(add_group(group));
  ASSERT_TRUE(add_user(user, u"Q#k7pw"));
  ASSERT_TRUE(add_member(group, user));
  ASSERT_TRUE(NetUserDel(nullptr, user));
  EXPECT_EQ(NetUserDel(nullptr, user).error(), NERR_UserNotFound);
  EXPECT_EQ(sid_of(user).error(), ERROR_NONE_MAPPED);
  ASSERT_TRUE(NetLocalGroupDel(nullptr, group));
  EXPECT_EQ(NetLocalGroupDel(nullptr, group).error(), NERR_GroupNotFound);
  testing::answer_missing_local_group_as_alias(true);
  EXPECT_EQ(NetLocalGroupDel(nullptr, group).error(), ERROR_NO_SUCH_ALIAS);
  testing::answer_missing_local_group_as_alias(false);
  BYTE* buffer = nullptr;
  EXPECT_EQ(NetUserGetInfo(nullptr, user, 1, &buffer).error(), NERR_UserNotFound);

  struct Case {
    std::u16string name;
    DWORD priv, flags, code, parameter;
  };
  const Case refused[] = {
      {u"", USER_PRIV_USER, kSandboxFlags, NERR_BadUsername, USER_NAME_PARMNUM},
      {u"a23456789012345678901", USER_PRIV_USER, kSandboxFlags, NERR_BadUsername,
       USER_NAME_PARMNUM},
      {u"a/b", USER_PRIV_USER, kSandboxFlags, NERR_BadUsername, USER_NAME_PARMNUM},
      {name(u"admin"), USER_PRIV_ADMIN, kSandboxFlags, ERROR_INVALID_PARAMETER, USER_PRIV_PARMNUM},
      {name(u"plain"), USER_PRIV_USER, UF_SCRIPT, ERROR_INVALID_PARAMETER, USER_FLAGS_PARMNUM},
  };
  for (const Case& c : refused) {
    DWORD parameter = 0;
    EXPECT_EQ(add_user(c.name, u"Q#k7pw", c.priv, c.flags, &parameter).error(), c.code)
        << utf16_to_utf8_lossy(c.name);
    EXPECT_EQ(parameter, c.parameter) << utf16_to_utf8_lossy(c.name);
  }
  const std::u16string taken = name(u"Taken"), person = name(u"Person");
  ASSERT_TRUE(add_group(taken));
  EXPECT_EQ(add_user(taken, u"Q#k7pw").error(), NERR_GroupExists);
  ASSERT_TRUE(add_user(person, u"Q#k7pw"));
  EXPECT_EQ(add_group(person).error(), NERR_UserExists);
  EXPECT_EQ(NetUserGetInfo(nullptr, person, 2, &buffer).error(), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetInfo(u"\\\\server", person, 1, &buffer).error(), ERROR_BAD_NETPATH);
  testing::fail_call("NetUserAdd", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(add_user(name(u"Other"), u"Q#k7pw").error(), ERROR_ACCESS_DENIED);
  testing::clear_faults();
}

#ifndef _WIN32
// The buffer faults reach the callers' layout checks through the account
// calls (the stand-in's NetAPI buffers; the calls over the system hand out
// the system's own).
TEST_F(AccountTest, BufferFaultsShowInTheRecords) {
  const std::u16string user = name(u"QlmOff");
  ASSERT_TRUE(add_user(user, u"Q#k7pw"));
  BYTE* buffer = nullptr;
  DWORD size = 0;
  testing::corrupt_next_net_buffer(testing::NetBufferFault::Short);
  ASSERT_TRUE(NetUserGetInfo(nullptr, user, 1, &buffer));
  EXPECT_EQ(NetApiBufferSize(buffer, &size), NERR_Success);
  EXPECT_LT(size, sizeof(USER_INFO_1));
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  testing::corrupt_next_net_buffer(testing::NetBufferFault::Misaligned);
  DWORD read = 0, total = 0;
  ASSERT_TRUE(NetUserGetLocalGroups(nullptr, user, 0, LG_INCLUDE_INDIRECT, &buffer,
                                    MAX_PREFERRED_LENGTH, &read, &total));
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
}

#endif  // _WIN32

}  // namespace
}  // namespace quillmere::win32
