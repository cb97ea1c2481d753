/*
 * Drives the account steps against a simulated Windows machine, from single helpers up to full
 * install and removal. Most tests provision for kOwner and then inspect the returned record or the
 * machine; others plant accounts, inject a failing call or corrupt a returned buffer and compare
 * the exact failure. The fixture also counts live secrets, so several tests prove that passwords
 * are wiped on success and on failure.
 */
#include "windows/bin/windows_setup/sandbox_accounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "base/secret.h"
#include "win32/account.h"
#include "win32/constants.h"
#include "win32/fault.h"
#include "win32/security.h"
#include "win32/testing/logon_check.h"
#include "windows/bin/windows_setup/logon_rights.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"
#include "windows/contract/account_identity.h"

namespace quillmere::windows::setup_program {
namespace {

using windows::testing::kOwner;

// Plants accounts through the same win32 calls the code under test uses, so each helper leaves the
// machine in a state a real install could meet.
class SandboxAccountsTest : public testing::SetupMachine {
 protected:
  void SetUp() override {
    SetupMachine::SetUp();
    // The baseline is taken after the base set-up, so secrets that it holds are not blamed on the
    // test.
    live_ = quillmere::testing::secret_audit().live;
    quillmere::testing::reset_secret_audit();
  }
  // No password is left in memory and none went back unwiped.
  void expect_secrets_wiped(std::size_t still_held = 0) const {
    // still_held is the number of passwords the test itself keeps alive: 2 while a SandboxAccounts
    // is in scope, 0 after a failure.
    quillmere::testing::SecretAudit audit = quillmere::testing::secret_audit();
    EXPECT_EQ(audit.live, live_ + still_held);
    EXPECT_EQ(audit.released_unwiped, 0u);
  }

  // Taken by value because the record needs a mutable pointer to the name.
  static void add_group(std::u16string name) {
    std::u16string comment = u"planted";
    win32::LOCALGROUP_INFO_1 info{name.data(), comment.data()};
    ASSERT_TRUE(win32::NetLocalGroupAdd(nullptr, 1, &info, nullptr));
  }
  // Leaves out UF_DONT_EXPIRE_PASSWD and sets a known password, so a planted user differs from a
  // provisioned one in both and has to be repaired.
  static void add_user(std::u16string name, std::u16string password = u"Old#pass1") {
    win32::USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    ASSERT_TRUE(win32::NetUserAdd(nullptr, 1, &info, nullptr));
  }
  static void add_member(std::u16string_view group, std::u16string member) {
    win32::LOCALGROUP_MEMBERS_INFO_3 entry{member.data()};
    ASSERT_TRUE(win32::NetLocalGroupAddMembers(nullptr, group, 3, &entry, 1));
  }
  // Lets tests name built-in groups by SID, since the simulated machine uses localized names.
  static std::u16string name_of_sid(std::u16string_view sid_text) {
    win32::SecurityBuffer sid = *win32::ConvertStringSidToSidW(sid_text);
    std::u16string name(64, u'\0'), domain(64, u'\0');
    win32::DWORD name_size = 64, domain_size = 64;
    win32::SID_NAME_USE use{};
    EXPECT_TRUE(
        win32::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use));
    // After success name_size excludes the terminator, so this cuts the 64-unit buffer down to the
    // name itself.
    name.resize(name_size);
    return name;
  }
  // Tries a real password check on the machine, which shows that the stored password is the
  // returned one.
  static bool logs_on(std::string_view user, const SecretText& password) {
    return win32::testing::password_logs_on(utf8_to_utf16(user), utf8_to_utf16(password.view()));
  }
  static bool user_exists(std::string_view user) {
    win32::BYTE* buffer = nullptr;
    bool found = bool(win32::NetUserGetInfo(nullptr, utf8_to_utf16(user), 1, &buffer));
    (void)win32::NetApiBufferFree(buffer);
    return found;
  }

  // Derived from the same owner SID that provisioning is given, so planted names collide with the
  // ones it will use.
  const AccountIdentity names_ = build_account_identity(kOwner);
  const std::u16string offline_ = utf8_to_utf16(names_.offline_name);
  const std::u16string group_ = utf8_to_utf16(names_.group_name);
  std::size_t live_ = 0;
};

TEST_F(SandboxAccountsTest, PasswordsAreFreshAndShaped) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto password = generate_sandbox_password(SetupStage::OfflineAccount);
    ASSERT_TRUE(password);
    std::string_view text = password->view();
    ASSERT_EQ(text.size(), kSandboxPasswordLength);
    EXPECT_EQ(text.substr(0, 4), "Q#k7");
    // Nothing but upper-case hex may follow the prefix; a lower-case digit would fail here.
    EXPECT_EQ(text.substr(4).find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
    // Inserting fails for a value already seen, so four successes mean four different passwords.
    EXPECT_TRUE(seen.insert(std::string(text)).second);
  }
  expect_secrets_wiped();
  // Makes the next ProcessPrng call fail with the given code.
  win32::testing::fail_call("ProcessPrng", 1, ERROR_ACCESS_DENIED);
  auto failed = generate_sandbox_password(SetupStage::OnlineAccount);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, SetupStage::OnlineAccount);
  EXPECT_EQ(failed.error().code, SetupFailureCode::RandomCredential);
  // The random source's error appears in the text only, so native_code must stay empty.
  EXPECT_EQ(failed.error().native_code, std::nullopt);
  EXPECT_TRUE(failed.error().detail.starts_with("cryptographic password generation failed: "));
  expect_secrets_wiped();
}

// What the machine holds before an install, and how the install ends.
TEST_F(SandboxAccountsTest, ProvisioningOverWhatTheMachineHolds) {
  QM_SKIP_WITHOUT_NET_USER_SET_INFO();
  // Each case plants a state, then expects success or a failure whose text starts with detail.
  struct Case {
    const char* name;
    std::function<void()> plant;
    // Empty: success.
    std::string detail;
    SetupFailureCode code = SetupFailureCode::GroupMembership;
  };
  // Local copies for the planting lambdas, which capture by reference and run later in this same
  // function.
  const std::u16string offline = offline_, group = group_;
  const std::string shown = "\"" + names_.offline_name + "\"";
  const Case cases[] = {
      {"fresh machine", [] {}, ""},
      {"existing group and user",
       [&] {
         add_group(group);
         add_user(offline);
       },
       ""},
      {"disabled user",
       [&] {
         add_user(offline);
         // Level 1008 overwrites all flags, so this disables the user and drops UF_SCRIPT as well;
         // provisioning must undo both.
         win32::USER_INFO_1008 flags{UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE};
         ASSERT_TRUE(win32::NetUserSetInfo(nullptr, offline, 1008, &flags, nullptr));
       },
       ""},
      {"locked user",
       [&] {
         // The lockout is set by the test helper, and rewriting the flags at level 1008 must clear
         // it.
         add_user(offline);
         win32::testing::lock_out_user(offline);
       },
       ""},
      {"administrator",
       [&] {
         add_user(offline);
         // Provisioning never removes a membership, so this one survives the repair and is caught
         // by the privilege class, before any group is looked at.
         add_member(name_of_sid(u"S-1-5-32-544"), offline);
       },
       "sandbox user " + shown + " has privilege class 2, expected 1",
       SetupFailureCode::UserNotRegular},
      {"backup operator through the managed group",
       [&] {
         add_group(group);
         // Here the managed group is the member and Backup Operators the container. The user joins
         // only the managed group, so the privileged one shows up solely through indirect
         // membership.
         add_member(name_of_sid(u"S-1-5-32-551"), group);
       },
       "sandbox user " + shown + " belongs to privileged local group S-1-5-32-551"},
      {"unexpected group",
       [&] {
         add_group(u"Remote Helpers");
         add_user(offline);
         // A harmless group is refused as well. Its SID is assigned by the machine, so the
         // expected text stops just before it.
         add_member(u"Remote Helpers", offline);
       },
       "sandbox user " + shown + " has unexpected local group "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps planted accounts from leaking into the next one.
    win32::standin::TestMachine machine;
    ASSERT_TRUE(win32::create_directory_all(u"C:\\t"));
    c.plant();
    auto accounts = provision_sandbox_accounts(kOwner);
    if (c.detail.empty()) {
      ASSERT_TRUE(accounts) << accounts.error().detail;
      EXPECT_EQ(accounts->offline_name, names_.offline_name);
      EXPECT_EQ(accounts->online_name, names_.online_name);
      EXPECT_EQ(accounts->group_name, names_.group_name);
      // Accounts created on a machine have SIDs under S-1-5-21, unlike the built-in groups under
      // S-1-5-32.
      EXPECT_TRUE(accounts->offline_sid.starts_with("S-1-5-21-"));
      EXPECT_NE(accounts->offline_sid, accounts->online_sid);
      EXPECT_NE(accounts->group_sid, accounts->offline_sid);
      EXPECT_TRUE(logs_on(accounts->offline_name, accounts->offline_password));
      EXPECT_TRUE(logs_on(accounts->online_name, accounts->online_password));
      EXPECT_NE(accounts->offline_password.view(), accounts->online_password.view());
      // The returned record still owns the offline and online passwords, hence two.
      expect_secrets_wiped(/*still_held=*/2);
    } else {
      ASSERT_FALSE(accounts);
      // The offline user is verified first, so a fault in the shared managed group is also
      // reported at its stage.
      EXPECT_EQ(accounts.error().stage, SetupStage::OfflineAccount);
      EXPECT_EQ(accounts.error().code, c.code);
      EXPECT_TRUE(accounts.error().detail.starts_with(c.detail)) << accounts.error().detail;
      EXPECT_EQ(accounts.error().native_code, std::nullopt);
      // The failed run had already drawn both passwords; the partial record must have wiped them
      // on its way out.
      expect_secrets_wiped();
    }
  }
}

// A second install finds everything, changes both passwords, and the Users
// group is joined under its localised name.
TEST_F(SandboxAccountsTest, SecondInstallChangesBothPasswords) {
  QM_SKIP_WITHOUT_NET_USER_SET_INFO();
  auto first = provision_sandbox_accounts(kOwner);
  ASSERT_TRUE(first);
  std::string old_offline(first->offline_password.view()),
      old_online(first->online_password.view());
  auto second = provision_sandbox_accounts(kOwner);
  ASSERT_TRUE(second) << second.error().detail;
  // Equal SIDs show that the user was updated in place; deleting and recreating it would have
  // given a new one.
  EXPECT_EQ(second->offline_sid, first->offline_sid);
  EXPECT_EQ(second->group_sid, first->group_sid);
  EXPECT_NE(second->offline_password.view(), old_offline);
  EXPECT_NE(second->online_password.view(), old_online);
  EXPECT_TRUE(logs_on(second->online_name, second->online_password));
  // The old password has to stop working, not merely differ from the new one.
  EXPECT_FALSE(logs_on(first->online_name, first->online_password));

  auto users = builtin_users_group_name();
  ASSERT_TRUE(users);
  // The simulated machine gives the group a localized name, so code that hard-coded Users would
  // fail here.
  EXPECT_NE(*users, "Users");
  EXPECT_EQ(*users, utf16_to_utf8_lossy(name_of_sid(u"S-1-5-32-545")));
}

// The read-back alone: SIDs are compared without regard to case, and only
// the exact privileged SIDs count as privileged.
TEST_F(SandboxAccountsTest, ReadBackJudgesGroupsBySid) {
  QM_SKIP_WITHOUT_NET_USER_SET_INFO();
  auto accounts = provision_sandbox_accounts(kOwner);
  ASSERT_TRUE(accounts);
  std::string lower = accounts->group_sid;
  // Turns S-1-5 into s-1-5, which must still be recognized as the managed group.
  lower[0] = 's';
  EXPECT_TRUE(verify_sandbox_user(accounts->offline_name, lower, SetupStage::OfflineAccount));
  // With a SID no group has, the real managed group is neither managed nor Users, so the loop
  // stops at it.
  auto missing =
      verify_sandbox_user(accounts->offline_name, "S-1-5-21-9-9-9-9", SetupStage::OfflineAccount);
  ASSERT_FALSE(missing);
  // The managed group is judged an unexpected one before the missing one is told.
  EXPECT_EQ(missing.error().detail, "sandbox user \"" + names_.offline_name +
                                        "\" has unexpected local group " + accounts->group_sid);

  for (std::string_view sid : {"S-1-5-32-544", "s-1-5-32-551", "S-1-5-32-578"}) {
    EXPECT_TRUE(is_privileged_group_sid(sid)) << sid;
  }
  // In turn: one digit too many, one too few, the permitted Users group, and a number that is not
  // in the list.
  for (std::string_view sid : {"S-1-5-32-5440", "S-1-5-32-54", "S-1-5-32-545", "S-1-5-32-555"}) {
    EXPECT_FALSE(is_privileged_group_sid(sid)) << sid;
  }
}

// Each step's failure ends provisioning with its stage, code and Windows
// code, and leaves no password in memory.
TEST_F(SandboxAccountsTest, FailureAtEachStep) {
  QM_SKIP_WITHOUT_NET_USER_SET_INFO();
  // nth picks which call of that name fails, counted from the start of provisioning on a fresh
  // machine.
  struct Case {
    const char* call;
    int nth;
    SetupStage stage;
    SetupFailureCode code;
    std::string detail;
  };
  const std::string off = "\"" + names_.offline_name + "\"";
  const std::string on = "\"" + names_.online_name + "\"";
  const std::string grp = "\"" + names_.group_name + "\"";
  // The counts follow the order of the steps. The second NetUserAdd is the online user's. The
  // first NetUserSetInfo is at level 1008, since a new user needs no password reset. Each name
  // lookup takes two calls, so the offline user has 1 and 2, the online user 3 and 4, and the
  // group 5 and 6; call 6 is therefore the group's real lookup after its size query.
  const Case cases[] = {
      {"NetLocalGroupAdd", 1, SetupStage::ManagedGroup, SetupFailureCode::GroupCreate,
       "failed to create managed local group " + grp + "; parameter 0"},
      {"NetUserAdd", 2, SetupStage::OnlineAccount, SetupFailureCode::UserCreate,
       "failed to create local sandbox user " + on + "; parameter 0"},
      {"NetUserSetInfo", 1, SetupStage::OfflineAccount, SetupFailureCode::UserUpdate,
       "failed to update local sandbox user " + off + " at level 1008; parameter 0"},
      {"NetLocalGroupAddMembers", 2, SetupStage::OnlineAccount, SetupFailureCode::GroupMembership,
       "failed to add sandbox user " + on + " to managed group " + grp},
      {"LookupAccountSidW", 1, SetupStage::ManagedGroup, SetupFailureCode::GroupMembership,
       "failed to query the localized name for built-in group SID S-1-5-32-545"},
      {"LookupAccountSidW", 2, SetupStage::ManagedGroup, SetupFailureCode::GroupMembership,
       "failed to resolve the localized name for built-in group SID S-1-5-32-545"},
      {"LookupAccountNameW", 1, SetupStage::OfflineAccount, SetupFailureCode::UserUpdate,
       "failed to query SID size for " + off},
      {"LookupAccountNameW", 6, SetupStage::ManagedGroup, SetupFailureCode::UserUpdate,
       "failed to resolve SID for " + grp},
      {"NetUserGetInfo", 2, SetupStage::OnlineAccount, SetupFailureCode::UserUpdate,
       "failed to read back sandbox user " + on},
      {"NetUserGetLocalGroups", 1, SetupStage::OfflineAccount, SetupFailureCode::GroupMembership,
       "failed to read back local groups for sandbox user " + off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    // Starts the call counts from an empty machine, where no update of existing users adds extra
    // calls.
    win32::standin::TestMachine machine;
    win32::testing::fail_call(c.call, c.nth, ERROR_ACCESS_DENIED);
    auto accounts = provision_sandbox_accounts(kOwner);
    // Cleared before the assertions, so a fault that never fired cannot hit a later case.
    win32::testing::clear_faults();
    ASSERT_FALSE(accounts);
    // Compares the whole failure, so stage, code, Windows code and text must all match.
    EXPECT_EQ(accounts.error(),
              SetupFailure::windows(c.stage, c.code, ERROR_ACCESS_DENIED, c.detail));
    expect_secrets_wiped();
  }
}

// What Windows hands back is checked before it is read.
TEST_F(SandboxAccountsTest, MalformedBuffersAreRefused) {
  QM_SKIP_WITHOUT_NET_USER_SET_INFO();
  auto accounts = provision_sandbox_accounts(kOwner);
  ASSERT_TRUE(accounts);
  struct Case {
    // Each corruption hits only the next matching buffer or string, so it is armed right before
    // the call under test.
    std::function<void()> corrupt;
    SetupFailureCode code;
    std::string detail;
  };
  const std::string off = "\"" + names_.offline_name + "\"";
  using win32::testing::NetBufferFault;
  // The first two hit the user record, the first NetAPI buffer read. The third hits the first SID
  // string, which belongs to a group lookup and yet carries UserUpdate.
  const Case cases[] = {
      {[] { win32::testing::corrupt_next_net_buffer(NetBufferFault::Short); },
       SetupFailureCode::UserUpdate,
       "Windows returned a truncated user record for sandbox user " + off},
      {[] { win32::testing::corrupt_next_net_buffer(NetBufferFault::Misaligned); },
       SetupFailureCode::UserUpdate,
       "Windows returned a truncated user record for sandbox user " + off},
      {[] { win32::testing::corrupt_next_local_string(win32::testing::LocalStringFault::OddSize); },
       SetupFailureCode::UserUpdate, "Windows returned an invalid provisioned account SID string"},
  };
  // Verification only reads, so one provisioned machine serves all the cases.
  for (const Case& c : cases) {
    c.corrupt();
    auto verified = verify_sandbox_user(accounts->offline_name, accounts->group_sid,
                                        SetupStage::OfflineAccount);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), SetupFailure::plain(SetupStage::OfflineAccount, c.code, c.detail));
  }
}

TEST_F(SandboxAccountsTest, RemovalTwice) {
  QM_SKIP_WITHOUT_NET_USER_SET_INFO();
  auto accounts = provision_sandbox_accounts(kOwner);
  ASSERT_TRUE(accounts);
  // What install gives the users goes with them.
  ASSERT_TRUE(apply_logon_rights(accounts->offline_sid));
  // The rights were granted just above, so this also exercises their removal before the user is
  // deleted.
  ASSERT_TRUE(remove_sandbox_accounts(kOwner));
  {
    win32::LSA_OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    auto policy = win32::LsaOpenPolicy(nullptr, attributes, POLICY_LOOKUP_NAMES);
    ASSERT_TRUE(policy);
    win32::LSA_UNICODE_STRING* list = nullptr;
    win32::ULONG count = 0;
    auto sid = win32::ConvertStringSidToSidW(utf8_to_utf16(accounts->offline_sid));
    // LSA gives this status for a SID that holds no rights. The SID was saved in the record, as
    // the name no longer resolves.
    EXPECT_EQ(win32::LsaEnumerateAccountRights(*policy, *sid, &list, &count).error(),
              STATUS_OBJECT_NAME_NOT_FOUND);
  }
  EXPECT_FALSE(user_exists(names_.offline_name));
  EXPECT_FALSE(user_exists(names_.online_name));
  EXPECT_FALSE(lookup_provisioned_account_sid(names_.group_name, SetupStage::ManagedGroup));
  // Nothing left to remove, whichever code the machine gives a missing group.
  EXPECT_TRUE(remove_sandbox_accounts(kOwner));
  // Switches the simulated machine to the other of the two codes for a missing group, so both are
  // covered.
  win32::testing::answer_missing_local_group_as_alias(true);
  EXPECT_TRUE(remove_sandbox_accounts(kOwner));
  win32::testing::answer_missing_local_group_as_alias(false);

  win32::testing::fail_call("NetLocalGroupDel", 1, ERROR_ACCESS_DENIED);
  // Both users are already gone and are passed over, so the run reaches the group deletion, where
  // the injected error is not one that counts as missing.
  auto failed = remove_sandbox_accounts(kOwner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      SetupFailure::windows(SetupStage::Uninstall, SetupFailureCode::Cleanup, ERROR_ACCESS_DENIED,
                            "failed to remove managed group \"" + names_.group_name + "\""));
}

}  // namespace
}  // namespace quillmere::windows::setup_program
