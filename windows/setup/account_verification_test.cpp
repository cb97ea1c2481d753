/*
 * Runs the account checks against an installed machine whose users, groups and rights the tests
 * change through win32 calls. The fixture supplies the setup marker and helpers for those changes.
 * A test usually makes one change, expects a particular error, and then undoes the change or
 * builds the next case on top of it. That makes the order of steps matter, both inside the case
 * tables and between plain statements.
 */
#include "windows/setup/account_verification.h"

#include <gtest/gtest.h>

#include "win32/account.h"
#include "win32/rights.h"
#include "windows/setup/installation_testing.h"

namespace quillmere::windows {
namespace {

using V = SetupVerificationErrorVariants;
using Check = AccountCheckErrorVariants;

// The helpers assert success themselves, but an ASSERT in a helper leaves just that helper, so the
// calling test carries on after a failed change.
class AccountVerificationTest : public testing::InstalledMachine {
 protected:
  // The localised name of a built-in group.
  static std::string builtin_name(std::string_view sid) {
    auto binary = win32::ConvertStringSidToSidW(utf8_to_utf16(sid)).value();
    // Room for 64 units is assumed to be enough; a longer name makes the lookup fail and the
    // expectation below report it.
    std::u16string name(64, u'\0'), domain(64, u'\0');
    win32::DWORD name_size = 64, domain_size = 64;
    win32::SID_NAME_USE use{};
    EXPECT_TRUE(
        win32::LookupAccountSidW(nullptr, binary, name, &name_size, domain, &domain_size, &use));
    // Cuts the buffer to the length the call reported, dropping the unused NULs that would
    // otherwise end up in the group name.
    name.resize(name_size);
    return utf16_to_utf8_lossy(name);
  }
  static void join(std::string_view group, std::string_view user) {
    std::u16string member = utf8_to_utf16(user);
    // Level 3 identifies the member by name. The entry points into `member`, which therefore has
    // to live until the call returns.
    win32::LOCALGROUP_MEMBERS_INFO_3 entry{member.data()};
    ASSERT_TRUE(win32::NetLocalGroupAddMembers(nullptr, utf8_to_utf16(group), 3, &entry, 1));
  }
  static void set_flags(std::string_view user, win32::DWORD flags) {
    // Level 1008 replaces the whole flag set, so callers pass every flag that should remain and
    // not just the one they change.
    win32::USER_INFO_1008 info{flags};
    ASSERT_TRUE(win32::NetUserSetInfo(nullptr, utf8_to_utf16(user), 1008, &info, nullptr));
  }
  static void change_rights(std::string_view sid, bool add, std::u16string right) {
    win32::LSA_OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    auto policy =
        win32::LsaOpenPolicy(nullptr, attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES)
            .value();
    auto binary = win32::ConvertStringSidToSidW(utf8_to_utf16(sid)).value();
    // Both lengths are in bytes, hence the doubling. `right` is taken by value because the
    // structure needs a pointer to writable characters.
    win32::LSA_UNICODE_STRING name{static_cast<win32::USHORT>(right.size() * 2),
                                   static_cast<win32::USHORT>(right.size() * 2), right.data()};
    if (add) {
      ASSERT_TRUE(win32::LsaAddAccountRights(policy, binary, {&name, 1}));
    } else {
      // The false argument removes only the named right; true would remove all rights of the
      // account.
      ASSERT_TRUE(win32::LsaRemoveAccountRights(policy, binary, false, {&name, 1}));
    }
    (void)win32::LsaClose(policy);
  }
  // A new plain user (a member of Users only).
  static void add_user(std::u16string name) {
    std::u16string password = u"Pw#12345678";
    win32::USER_INFO_1 user{};
    user.usri1_name = name.data();
    user.usri1_password = password.data();
    user.usri1_priv = USER_PRIV_USER;
    user.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    ASSERT_TRUE(win32::NetUserAdd(nullptr, 1, &user, nullptr));
  }
};

TEST_F(AccountVerificationTest, TheMarkersAccountsAndSidsAreChecked) {
  const SetupMarkerAccounts accounts = marker().accounts;
  ASSERT_TRUE(verify_sandbox_accounts(accounts));

  // The first differing SID is reported before anything else is looked up.
  SetupMarkerAccounts wrong = accounts;
  // Two faults are planted: a SID that belongs to the other user and a name that does not exist.
  // The first must win.
  wrong.offline_sid = accounts.online_sid;
  wrong.online_name = "nobody-at-all";
  auto mismatch = verify_sandbox_accounts(wrong);
  ASSERT_FALSE(mismatch);
  // "Expected" is the SID written in the marker and "found" is the one Windows gives for the name.
  EXPECT_EQ(mismatch.error().message(),
            "Windows setup SID mismatch for offline account: expected " + accounts.online_sid +
                ", found " + accounts.offline_sid)
      << mismatch.error().message();

  // Lower-casing turns S-1-5 into s-1-5, which must still count as the same SID.
  SetupMarkerAccounts lower = accounts;
  for (std::string* sid : {&lower.offline_sid, &lower.online_sid, &lower.group_sid})
    for (char& c : *sid) c = static_cast<char>(std::tolower(c));
  EXPECT_TRUE(verify_sandbox_accounts(lower));

  SetupMarkerAccounts gone = accounts;
  // The group is looked up last, so both users pass their SID comparison before this name fails.
  gone.group_name = "QlmGrp_gone";
  auto lookup = verify_sandbox_accounts(gone);
  ASSERT_FALSE(lookup);
  const auto* failed = lookup.error().get_if<WindowsSetupErrorVariants::AccountLookup>();
  ASSERT_NE(failed, nullptr) << lookup.error().message();
  EXPECT_EQ(failed->component, "sandbox group");
  // An unknown name fails in the first, size-only call, so the kind is SidSizeQuery and not
  // SidRead.
  EXPECT_EQ(failed->source.kind, AccountSidError::Kind::SidSizeQuery);
  EXPECT_EQ(failed->source.code, ERROR_NONE_MAPPED);
}

TEST_F(AccountVerificationTest, EachUserIsARegularEnabledUnlockedMemberOfItsGroupsOnly) {
  const SetupMarkerAccounts accounts = marker().accounts;
  const std::string& user = accounts.offline_name;
  const std::string& group = accounts.group_name;
  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::function<void()> undo;
    std::string_view variant;
    std::string detail;  // the SID or name the error carries
  };
  // The cases share one user, so their order matters. The backup operator membership is never
  // undone and still holds in the administrator case, which gets NotRegularUser because the user
  // record is judged before any group.
  const Case cases[] = {
      {"disabled", [&] { set_flags(user, UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE); },
       [&] { set_flags(user, UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD); }, "Disabled",
       ""},
      {"locked", [&] { win32::testing::lock_out_user(utf8_to_utf16(user)); },
       [&] { set_flags(user, UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD); }, "Locked",
       ""},
      {"backup operator", [&] { join(builtin_name("S-1-5-32-551"), user); }, nullptr,
       "PrivilegedGroupMembership", "S-1-5-32-551"},
      // Last: nothing takes it back.
      {"administrator", [&] { join(builtin_name("S-1-5-32-544"), user); }, nullptr,
       "NotRegularUser", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto checked = verify_sandbox_account(user, group);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().variant_name(), c.variant) << checked.error().message();
    // The detail is compared for this variant alone; in the other cases the variant name is the
    // whole expectation.
    if (const auto* privileged = checked.error().get_if<Check::PrivilegedGroupMembership>()) {
      EXPECT_EQ(privileged->group_sid, c.detail);
    }
    // Cases that leave their change in place have a null undo, and calling an empty std::function
    // would throw.
    if (c.undo) c.undo();
  }
}

TEST_F(AccountVerificationTest, GroupsAreJudgedManagedFirstThenPrivilegedThenUnexpected) {
  const std::string& group = marker().accounts.group_name;
  const std::string& user = marker().accounts.online_name;
  // This group is neither Users nor on the privileged list, so it falls through to the last check.
  join(builtin_name("S-1-5-32-555"), user);
  auto unexpected = verify_sandbox_account(user, group);
  ASSERT_FALSE(unexpected);
  ASSERT_NE(unexpected.error().get_if<Check::UnexpectedGroupMembership>(), nullptr)
      << unexpected.error().message();
  EXPECT_EQ(unexpected.error().get_if<Check::UnexpectedGroupMembership>()->group_sid,
            "S-1-5-32-555");
  // The user now has both extra memberships, and the privileged one is reported although the other
  // was added first.
  join(builtin_name("S-1-5-32-551"), user);
  EXPECT_EQ(verify_sandbox_account(user, group).error().variant_name(),
            "PrivilegedGroupMembership");

  // Outside the managed group, a privileged membership is not what is told.
  add_user(u"plain");
  EXPECT_EQ(verify_sandbox_account("plain", group).error().message(),
            "sandbox account \"plain\" is not a member of managed group \"" + group + "\"");
  // Even with a privileged membership added, the missing managed group is still what gets
  // reported.
  join(builtin_name("S-1-5-32-551"), "plain");
  EXPECT_EQ(verify_sandbox_account("plain", group).error().variant_name(), "MissingManagedGroup");

  EXPECT_EQ(verify_sandbox_account("nobody", group).error().variant_name(), "UserRecordRead");
  // Each SID differs in case from the one it is compared with, the first from the Users constant
  // and the second from the argument, so both comparisons must ignore case.
  EXPECT_EQ(
      find_unexpected_group(std::vector<std::string>{"s-1-5-32-545", "S-1-5-21-7"}, "s-1-5-21-7"),
      std::nullopt);
}

TEST_F(AccountVerificationTest, RightsAreOneRequiredAndTwoRefused) {
  const std::string sid = marker().accounts.offline_sid;
  ASSERT_TRUE(verify_account_rights(sid));
  struct Case {
    std::string_view name;
    // Each pair is a direction and a right: true adds it, false removes it. The undo loop negates
    // the flag to reverse the change.
    std::vector<std::pair<bool, std::u16string>> changes;  // add or remove
    std::string message;
  };
  // The last case adds a second right because an account left with none would give a read failure.
  // It also shows that the missing right is reported before the refused one.
  const Case cases[] = {
      {"batch logon held",
       {{true, u"SeBatchLogonRight"}},
       "Windows sandbox account \"" + sid + "\" retains incompatible right SeBatchLogonRight"},
      {"interactive denial held",
       {{true, u"SeDenyInteractiveLogonRight"}},
       "Windows sandbox account \"" + sid +
           "\" retains incompatible right SeDenyInteractiveLogonRight"},
      {"required missing, another held",
       {{false, u"SeDenyRemoteInteractiveLogonRight"}, {true, u"SeBatchLogonRight"}},
       "Windows sandbox account \"" + sid +
           "\" is missing required right SeDenyRemoteInteractiveLogonRight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [add, right] : c.changes) change_rights(sid, add, right);
    auto checked = verify_account_rights(sid);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    for (const auto& [add, right] : c.changes) change_rights(sid, !add, right);
    // Confirms the account is back in its starting state, so that one case cannot influence the
    // next.
    ASSERT_TRUE(verify_account_rights(sid));
  }
  // No right at all cannot be enumerated: a read failure, not a missing right.
  change_rights(sid, false, u"SeDenyRemoteInteractiveLogonRight");
  auto none = verify_account_rights(sid);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().get_if<V::AccountRightsRead>(), nullptr) << none.error().message();
  // Restored before the fault is planted, so the missing right below comes from the malformed
  // entry and not from the account.
  change_rights(sid, true, u"SeDenyRemoteInteractiveLogonRight");

  // A malformed entry reads as an empty text, so the right counts as absent.
  win32::testing::corrupt_next_account_rights(win32::testing::AccountRightsFault::OddLength);
  EXPECT_NE(verify_account_rights(sid).error().get_if<V::MissingAccountRight>(), nullptr);
  // The policy opens first, then the SID text fails to convert, and that Win32 code arrives
  // unchanged.
  EXPECT_EQ(verify_account_rights("S-1-5-21-oops").error().get_if<V::AccountRightsRead>()->code,
            ERROR_INVALID_SID);
}

}  // namespace
}  // namespace quillmere::windows
