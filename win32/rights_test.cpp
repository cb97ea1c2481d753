/*
 * Checks the account rights calls on one fixed SID: granting, removing and enumerating rights, the
 * NTSTATUS of each refusal, and damaged arrays. The fixture's add and remove turn names into LSA
 * strings and pass the call's status through, so a test can assert success or a particular error.
 * Its rights helper enumerates, checks the layout, copies the names out and frees the block.
 * Rights are kept per account and not per handle, so a second policy handle reads what the first
 * one wrote.
 */
#include "win32/rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wine_testing.h"
#include "win32/fault.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

// The result borrows the characters of `text`, which must outlive it unchanged. Lengths count
// bytes: the 17 characters of SeBatchLogonRight give 34, and MaximumLength is the same because no
// NUL is counted. The USHORT cast limits a name to 32767 characters.
LSA_UNICODE_STRING lsa_string(std::u16string& text) {
  auto bytes = static_cast<USHORT>(text.size() * 2);
  return {bytes, bytes, text.data()};
}

class AccountRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A skip raised in SetUp keeps the test body from running, so no test needs this check itself.
    if (quillmere::testing::running_under_wine()) {
      GTEST_SKIP() << "Wine's LsaAddAccountRights and LsaRemoveAccountRights are stubs that "
                      "keep and refuse nothing, and its LsaEnumerateAccountRights finds no "
                      "account";
    }
#endif
  }
  Handle open(ACCESS_MASK access = POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    auto policy = LsaOpenPolicy(nullptr, attributes, access);
    EXPECT_TRUE(policy);
    return policy ? std::move(*policy) : Handle();
  }
  LsaResult<void> add(const Handle& policy, std::vector<std::u16string> names) {
    std::vector<LSA_UNICODE_STRING> rights;
    // The loop must bind by reference: each Buffer points into an element of `names`, which lives
    // until the call returns, while a loop copy would be gone by then.
    for (auto& name : names) rights.push_back(lsa_string(name));
    return LsaAddAccountRights(policy, sid_, rights);
  }
  LsaResult<void> remove(const Handle& policy, std::vector<std::u16string> names) {
    std::vector<LSA_UNICODE_STRING> rights;
    for (auto& name : names) rights.push_back(lsa_string(name));
    // With false only the named rights go; true would take every right and needs no names.
    return LsaRemoveAccountRights(policy, sid_, false, rights);
  }
  // The rights as the array holds them, checked for its layout.
  LsaResult<std::vector<std::u16string>> rights(const Handle& policy) {
    LSA_UNICODE_STRING* array = nullptr;
    ULONG count = 0;
    // A refusal returns here with its status, before there is a block to free.
    QM_RETURN_IF_ERROR(LsaEnumerateAccountRights(policy, sid_, &array, &count));
    std::vector<std::u16string> names;
    for (ULONG i = 0; i < count; ++i) {
      EXPECT_EQ(array[i].Length % 2, 0);
      EXPECT_GE(array[i].MaximumLength, array[i].Length);
      names.emplace_back(array[i].Buffer, array[i].Length / 2);
    }
    // The names lie in the same block as the array, so it may be freed only once they are copied,
    // and one call releases both.
    EXPECT_EQ(LsaFreeMemory(array), STATUS_SUCCESS);
    return names;
  }
  // The setup's step: grant the required right, take the obsolete ones.
  void apply(const Handle& policy) {
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(add(policy, {u"SeDenyRemoteInteractiveLogonRight"}));
    // The deny right was not granted in the test that calls this, and on a second run neither name
    // is held. Both still succeed, because a right the account lacks is no error while it keeps an
    // entry.
    ASSERT_TRUE(remove(policy, {u"SeBatchLogonRight", u"SeDenyInteractiveLogonRight"}));
  }

  standin::TestMachine machine_;
  SecurityBuffer sid_ = *ConvertStringSidToSidW(u"S-1-5-21-1-2-3-1001");
};

TEST_F(AccountRightsTest, RequiredRightGrantedObsoleteOnesRemovedOthersKept) {
  Handle policy = open();
  // An account without any right is not found, which callers see as 2.
  EXPECT_EQ(rights(policy).error(), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);

  // The lower-case name must be stored as the right that apply later removes under its usual
  // spelling.
  ASSERT_TRUE(add(policy, {u"sebatchlogonright", u"SeNetworkLogonRight"}));
  apply(policy);
  apply(policy);  // twice: the same
  // Comparing whole vectors also shows that the second apply added no duplicate, and it fixes the
  // order of the two names.
  EXPECT_EQ(*rights(policy), (std::vector<std::u16string>{u"SeNetworkLogonRight",
                                                          u"SeDenyRemoteInteractiveLogonRight"}));

  // Another handle, as the verifying process opens it, reads the same.
  Handle reader = open(POLICY_LOOKUP_NAMES);
  EXPECT_EQ(rights(reader)->size(), 2u);
  ASSERT_TRUE(LsaRemoveAccountRights(policy, sid_, true, {}));
  EXPECT_EQ(rights(policy).error(), STATUS_OBJECT_NAME_NOT_FOUND);
  // Taking all rights removed the account's entry, so even a removal by name now fails, unlike the
  // harmless ones in apply.
  EXPECT_EQ(remove(policy, {u"SeBatchLogonRight"}).error(), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(LsaClose(policy));
  EXPECT_EQ(LsaClose(policy).error(), STATUS_INVALID_HANDLE);
}

TEST_F(AccountRightsTest, RefusalsCarryTheirStatus) {
  Handle lookup_only = open(POLICY_LOOKUP_NAMES);
  // The account has no entry yet, and making one needs POLICY_CREATE_ACCOUNT, which this handle
  // lacks.
  EXPECT_EQ(add(lookup_only, {u"SeBatchLogonRight"}).error(), STATUS_ACCESS_DENIED);
  Handle policy = open();
  EXPECT_EQ(add(policy, {u"SeNoSuchRight"}).error(), STATUS_NO_SUCH_PRIVILEGE);
  std::u16string name = u"SeBatchLogonRight";
  // Three bytes are one and a half UTF-16 units. The next string claims 4 bytes in a buffer of 2.
  LSA_UNICODE_STRING odd{3, 4, name.data()};
  EXPECT_EQ(LsaAddAccountRights(policy, sid_, {&odd, 1}).error(), STATUS_INVALID_PARAMETER);
  LSA_UNICODE_STRING over{4, 2, name.data()};
  EXPECT_EQ(LsaAddAccountRights(policy, sid_, {&over, 1}).error(), STATUS_INVALID_PARAMETER);
  // No rights are passed here or in the next call, so the refusal can only concern the SID, and
  // then the handle.
  EXPECT_EQ(LsaAddAccountRights(policy, SecurityBuffer{1, 9}, {}).error(), STATUS_INVALID_SID);
  EXPECT_EQ(LsaAddAccountRights(Handle(), sid_, {}).error(), STATUS_INVALID_HANDLE);

  struct Case {
    NTSTATUS status;
    DWORD code;
  };
  const Case cases[] = {{STATUS_SUCCESS, ERROR_SUCCESS},
                        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
                        {STATUS_NO_SUCH_PRIVILEGE, ERROR_NO_SUCH_PRIVILEGE},
                        {static_cast<NTSTATUS>(0xC0001234u), ERROR_MR_MID_NOT_FOUND}};
  for (const Case& c : cases) EXPECT_EQ(LsaNtStatusToWinError(c.status), c.code);

  // The injected code is an NTSTATUS, since this call reports its errors in that form.
  testing::fail_call("LsaOpenPolicy", 1, 0xC0000022u);
  LSA_OBJECT_ATTRIBUTES attributes{};
  EXPECT_EQ(LsaOpenPolicy(nullptr, attributes, POLICY_LOOKUP_NAMES).error(), STATUS_ACCESS_DENIED);
  testing::clear_faults();
}

TEST_F(AccountRightsTest, ArrayFaultsReachTheCallers) {
  Handle policy = open();
  ASSERT_TRUE(add(policy, {u"SeDenyRemoteInteractiveLogonRight"}));
  using Fault = testing::AccountRightsFault;
  // With a single right granted, the count stays 1 and entry 0 is the one damaged. The fault is
  // armed inside the loop because it applies to the next array only.
  for (Fault fault :
       {Fault::NullArray, Fault::OddLength, Fault::LengthAboveMaximum, Fault::UnpairedSurrogate}) {
    testing::corrupt_next_account_rights(fault);
    LSA_UNICODE_STRING* array = nullptr;
    ULONG count = 0;
    // The call succeeds even though its array is damaged, so callers have to check the contents as
    // well as the status.
    ASSERT_TRUE(LsaEnumerateAccountRights(policy, sid_, &array, &count));
    EXPECT_EQ(count, 1u);
    // The count still says 1, so a caller that trusted it would read through null. There is no
    // block to free either.
    if (fault == Fault::NullArray) {
      EXPECT_EQ(array, nullptr);
      continue;
    }
    // Each line compares two conditions, so a defect must be present for its own fault and absent
    // for the others.
    EXPECT_EQ(fault == Fault::OddLength, array[0].Length % 2 == 1);
    EXPECT_EQ(fault == Fault::LengthAboveMaximum, array[0].MaximumLength < array[0].Length);
    EXPECT_EQ(fault == Fault::UnpairedSurrogate, array[0].Buffer[0] == u'\xD800');
    EXPECT_EQ(LsaFreeMemory(array), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace quillmere::win32
