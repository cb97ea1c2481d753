/*
 * Runs the logon-right functions against the local security policy and compares the rights it then
 * holds for one test SID. The helpers reach the policy directly, so a test can plant rights that
 * setup would not grant and read the outcome without relying on setup's own verification. The
 * failure test arms a fault or a corrupted answer just before each call and compares the whole
 * failure, then checks an unparsable SID and the name length limit.
 */
#include "windows/bin/windows_setup/logon_rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/constants.h"
#include "win32/fault.h"
#include "win32/rights.h"
#include "win32/security.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"

namespace quillmere::windows::setup_program {
namespace {

constexpr std::string_view kUser = "S-1-5-21-1-2-3-3001";

class LogonRightsTest : public testing::SetupMachine {
 protected:
  // Skips before the base setup, as the tests would otherwise fail on stubs rather than on the
  // code they cover.
  void SetUp() override {
    if (quillmere::testing::running_under_wine()) {
      GTEST_SKIP() << "Wine's LsaAddAccountRights and LsaRemoveAccountRights are stubs that "
                      "keep and refuse nothing, and its LsaEnumerateAccountRights finds no "
                      "account";
    }
    SetupMachine::SetUp();
  }
  static win32::Handle policy() {
    win32::LSA_OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    return *win32::LsaOpenPolicy(nullptr, attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES);
  }
  static win32::SecurityBuffer sid() {
    return *win32::ConvertStringSidToSidW(utf8_to_utf16(kUser));
  }
  // Adds rights without going through apply_logon_rights. The LSA strings point into the caller's
  // text, which must last until the call returns; the tests pass literals.
  static void grant(std::vector<std::u16string_view> names) {
    win32::Handle handle = policy();
    auto strings = lsa_right_name(names);
    ASSERT_TRUE(strings);
    ASSERT_TRUE(win32::LsaAddAccountRights(handle, sid(), *strings));
  }
  // The user's rights as the policy holds them.
  static std::vector<std::string> rights() {
    win32::Handle handle = policy();
    win32::LSA_UNICODE_STRING* list = nullptr;
    win32::ULONG count = 0;
    std::vector<std::string> names;
    // An account without rights makes the enumeration fail, so a failure is returned as an empty
    // list.
    if (!win32::LsaEnumerateAccountRights(handle, sid(), &list, &count)) return names;
    for (win32::ULONG i = 0; i < count; ++i) {
      // Length is in bytes, so half of it is the number of UTF-16 units. The text is copied
      // because the list is freed below.
      names.push_back(utf16_to_utf8_lossy({list[i].Buffer, list[i].Length / 2u}));
    }
    (void)win32::LsaFreeMemory(list);
    // Windows promises no order, so the names are sorted and the expected lists are written in
    // sorted order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LogonRightsTest, RequiredRightGrantedObsoleteRemovedOthersKept) {
  ASSERT_TRUE(apply_logon_rights(kUser));
  EXPECT_EQ(rights(), std::vector<std::string>{"SeDenyRemoteInteractiveLogonRight"});
  ASSERT_TRUE(apply_logon_rights(kUser));  // twice: the same
  EXPECT_EQ(rights(), std::vector<std::string>{"SeDenyRemoteInteractiveLogonRight"});

  // Stands for an account from an earlier installation that also has a right setup does not
  // manage. The two obsolete rights must go and SeServiceLogonRight must stay.
  grant({u"SeBatchLogonRight", u"SeDenyInteractiveLogonRight", u"SeServiceLogonRight"});
  ASSERT_TRUE(apply_logon_rights(kUser));
  EXPECT_EQ(rights(),
            (std::vector<std::string>{"SeDenyRemoteInteractiveLogonRight", "SeServiceLogonRight"}));
}

// Deleting a user leaves its rights behind, so uninstall takes them all
// first; an account with none is no error.
TEST_F(LogonRightsTest, UninstallTakesEveryRight) {
  ASSERT_TRUE(apply_logon_rights(kUser));
  // A right that setup never grants, to show that uninstall does not stop at its own.
  grant({u"SeServiceLogonRight"});
  ASSERT_TRUE(remove_all_logon_rights(kUser));
  EXPECT_EQ(rights(), std::vector<std::string>{});
  // The account now has no rights left, so this call takes the name-not-found path and must
  // succeed.
  EXPECT_TRUE(remove_all_logon_rights(kUser));
}

TEST_F(LogonRightsTest, Failures) {
  const std::string user(kUser);
  // The arming step is kept as a function because it has to run just before its own row's call,
  // not while the table is built.
  struct Case {
    std::function<void()> arm;
    SetupFailure expected;
  };
  using win32::testing::AccountRightsFault;
  // The fault is given as an NTSTATUS, while the expected failure holds ERROR_ACCESS_DENIED, so
  // these rows check the conversion too.
  auto fault = [](const char* call) {
    return [call] {
      win32::testing::fail_call(call, 1, static_cast<win32::DWORD>(STATUS_ACCESS_DENIED));
    };
  };
  auto corrupt = [](AccountRightsFault how) {
    return [how] { win32::testing::corrupt_next_account_rights(how); };
  };
  auto plain = [](std::string detail) {
    return SetupFailure::plain(SetupStage::AccountRights, SetupFailureCode::BatchLogonRight,
                               std::move(detail));
  };
  auto lsa = [](std::string detail) {
    return SetupFailure::windows(SetupStage::AccountRights, SetupFailureCode::BatchLogonRight,
                                 ERROR_ACCESS_DENIED, std::move(detail));
  };
  // The rows follow the order of the calls: open, grant, remove, read back, then the checks on
  // what was read. A later row therefore needs the steps before it to succeed.
  const Case cases[] = {
      {fault("LsaOpenPolicy"), lsa("failed to open local security policy")},
      {fault("LsaAddAccountRights"), lsa("failed to grant sandbox logon rights to " + user)},
      {fault("LsaRemoveAccountRights"),
       lsa("failed to remove obsolete sandbox logon rights from " + user)},
      {fault("LsaEnumerateAccountRights"),
       lsa("failed to read back sandbox logon rights for " + user)},
      {corrupt(AccountRightsFault::NullArray),
       plain("Windows returned no account-right array for a nonzero count")},
      {corrupt(AccountRightsFault::OddLength),
       plain("Windows returned a malformed account-right name")},
      {corrupt(AccountRightsFault::LengthAboveMaximum),
       plain("Windows returned a malformed account-right name")},
      {corrupt(AccountRightsFault::UnpairedSurrogate),
       plain("Windows returned a non-UTF-16 account-right name: unpaired surrogate found: d800")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.detail);
    c.arm();
    auto applied = apply_logon_rights(kUser);
    // Cleared before the assertions, so that a failed one leaves no fault behind.
    win32::testing::clear_faults();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.expected);
  }

  // A SID that cannot be parsed is reported as an invalid owner SID, not under the code shared by
  // the rows above.
  auto unparsed = apply_logon_rights("S-1-x");
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(
      unparsed.error(),
      SetupFailure::windows(SetupStage::AccountRights, SetupFailureCode::InvalidOwnerSid,
                            ERROR_INVALID_SID, "failed to parse sandbox account SID \"S-1-x\""));

  // One unit over the limit of 32767. It stands second in the list, so a valid name before it must
  // not rescue the result.
  std::u16string long_name(32768, u'a');
  std::u16string_view names[] = {u"SeBatchLogonRight", long_name};
  auto too_long = lsa_right_name(names);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), plain("Windows account-right name exceeds LSA limits"));
  // The same array cut to its first name is accepted, which shows that the long name alone caused
  // the refusal.
  EXPECT_TRUE(lsa_right_name(std::span(names, 1)));
}

}  // namespace
}  // namespace quillmere::windows::setup_program
