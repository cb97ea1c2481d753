#include "win32/standin/kernel_security.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/native_string.h"
#include "win32/file_security.h"
#include "win32/security.h"
#include "win32/security_testing.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/token.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using testing::kOwnerAndDacl;
using testing::sd;
using testing::text;

// A mapping unlike the file one, so that a test sees which one was used.
constexpr GENERIC_MAPPING kObjectMapping{0x1, 0x2, 0x4, 0x1F000F};

// The smallest object that keeps its own descriptor: what every kernel
// object kind plugs in.
class TestObject final : public standin::KernelObject, public standin::KernelObjectSecurity {
 public:
  TestObject(SecurityBuffer descriptor, ACCESS_MASK access)
      : descriptor_(std::move(descriptor)), access_(access) {}
  standin::KernelObjectSecurity* kernel_security() override { return this; }
  ACCESS_MASK granted_access() const override { return access_; }
  const GENERIC_MAPPING& generic_mapping() const override { return kObjectMapping; }
  Win32Result<SecurityBuffer> read_descriptor() override { return descriptor_.read(); }
  Win32Result<void> update_descriptor(
      FunctionRef<Win32Result<SecurityBuffer>(SecurityView)> edit) override {
    return descriptor_.update(edit);
  }

 private:
  standin::LocalDescriptor descriptor_;
  ACCESS_MASK access_;
};

class KernelSecurityTest : public ::testing::Test {
 protected:
  // The objects are owned by SYSTEM, which a creator names with the
  // restore privilege only.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::enable_restore_privilege()); }
  Handle object(const std::string& sddl,
                ACCESS_MASK access = READ_CONTROL | WRITE_DAC | WRITE_OWNER) {
    auto created = standin::new_kernel_object_descriptor(sd(sddl), kObjectMapping);
    EXPECT_TRUE(created) << sddl;
    return Handle(std::make_shared<TestObject>(created.value_or(SecurityBuffer{}), access));
  }
  std::string read(const Handle& handle, SECURITY_INFORMATION information = kOwnerAndDacl) {
    auto descriptor = GetSecurityInfo(handle, SE_KERNEL_OBJECT, information);
    return descriptor ? text(*descriptor, information)
                      : "error " + std::to_string(descriptor.error());
  }
  DWORD set_dacl(const Handle& handle, SECURITY_INFORMATION information, const std::string& sddl) {
    SecurityBuffer descriptor = sd(sddl);
    auto dacl = GetSecurityDescriptorDacl(descriptor);
    auto result = SetSecurityInfo(handle, SE_KERNEL_OBJECT, information, std::nullopt, std::nullopt,
                                  dacl->dacl, std::nullopt);
    return result ? ERROR_SUCCESS : result.error();
  }

  TestMachine machine_;
};

// A kernel object stores an inheritable entry with generic rights as two,
// at its creation as by a set: its own entry mapped, and an inherit-only copy.
TEST_F(KernelSecurityTest, AnInheritableGenericEntryIsStoredAsTwo) {
  const std::string given = "O:SYD:P(A;OICI;GA;;;WD)(A;CI;0x1;;;BA)";
  const std::string stored = "O:SYD:P(A;;0x1f000f;;;WD)(A;OICIIO;GA;;;WD)(A;CI;CC;;;BA)";
  EXPECT_EQ(read(object(given)), stored);
  Handle set = object("O:SYD:P");
  ASSERT_EQ(set_dacl(set, DACL_SECURITY_INFORMATION, given), ERROR_SUCCESS);
  EXPECT_EQ(read(set), stored);
}

TEST_F(KernelSecurityTest, ProtectionFlagsSetClearOrKeepTheProtectedBit) {
  struct Case {
    const char* before;
    SECURITY_INFORMATION flags;
    const char* after;
  } cases[] = {
      {"O:SYD:(A;;CC;;;WD)", PROTECTED_DACL_SECURITY_INFORMATION, "O:SYD:P(A;;CC;;;BA)"},
      {"O:SYD:P(A;;CC;;;WD)", UNPROTECTED_DACL_SECURITY_INFORMATION, "O:SYD:(A;;CC;;;BA)"},
      {"O:SYD:P(A;;CC;;;WD)", 0, "O:SYD:P(A;;CC;;;BA)"},
      {"O:SYD:(A;;CC;;;WD)", 0, "O:SYD:(A;;CC;;;BA)"},
  };
  for (const Case& c : cases) {
    Handle handle = object(c.before);
    EXPECT_EQ(set_dacl(handle, DACL_SECURITY_INFORMATION | c.flags, "D:(A;;CC;;;BA)"),
              ERROR_SUCCESS);
    EXPECT_EQ(read(handle), c.after) << c.before << " flags " << c.flags;
  }
}

TEST_F(KernelSecurityTest, AnEditBySetEntriesInAclRoundTripsWithOtherEntriesKept) {
  Handle handle = object("O:SYD:P(A;;CC;;;WD)(A;;CCDC;;;BA)");
  auto descriptor = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(descriptor);
  auto old_dacl = GetSecurityDescriptorDacl(*descriptor);
  SecurityBuffer system = *ConvertStringSidToSidW(u"S-1-5-18");
  EXPLICIT_ACCESS_W grant{0x4, GRANT_ACCESS, NO_INHERITANCE, {}};
  grant.Trustee.Sid = system;
  auto new_dacl = SetEntriesInAclW(std::span(&grant, 1), old_dacl->dacl);
  ASSERT_TRUE(new_dacl);
  ASSERT_TRUE(SetSecurityInfo(handle, SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              std::nullopt, std::nullopt, SecurityView(*new_dacl), std::nullopt));
  EXPECT_EQ(read(handle), "O:SYD:P(A;;LC;;;SY)(A;;CC;;;WD)(A;;CCDC;;;BA)");
  // The owner changes alone; the DACL stays.
  ASSERT_TRUE(SetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                              SecurityView(*ConvertStringSidToSidW(u"S-1-5-32-544")), std::nullopt,
                              std::nullopt, std::nullopt));
  EXPECT_EQ(read(handle), "O:BAD:P(A;;LC;;;SY)(A;;CC;;;WD)(A;;CCDC;;;BA)");
}

TEST_F(KernelSecurityTest, GenericRightsMapByTheObjectsOwnType) {
  Handle handle = object("O:SYD:(A;;GR;;;WD)");
  EXPECT_EQ(read(handle), "O:SYD:(A;;CC;;;WD)");
  EXPECT_EQ(set_dacl(handle, DACL_SECURITY_INFORMATION, "D:(A;;GA;;;WD)"), ERROR_SUCCESS);
  EXPECT_EQ(read(handle), "O:SYD:(A;;0x1f000f;;;WD)");

  auto fresh = standin::new_kernel_object_descriptor(std::nullopt, kObjectMapping);
  ASSERT_TRUE(fresh);
  std::string user = utf16_to_utf8_lossy(*ConvertSidToStringSidW(standin::current_user_sid()));
  EXPECT_EQ(text(*fresh), "O:" + user + "D:(A;;0x1f000f;;;" + user + ")(A;;0x1f000f;;;SY)");
  EXPECT_EQ(
      standin::new_kernel_object_descriptor(std::vector<std::uint8_t>{1, 2, 3}, kObjectMapping)
          .error(),
      ERROR_INVALID_SECURITY_DESCR);
}

TEST_F(KernelSecurityTest, TheHandlesAccessAndTheArgumentsAreChecked) {
  Handle read_only = object("O:SYD:(A;;CC;;;WD)", READ_CONTROL);
  Handle no_access = object("O:SYD:(A;;CC;;;WD)", 0);
  EXPECT_EQ(read(no_access), "error 5");
  EXPECT_EQ(read(no_access, 0), "");  // nothing asked, nothing checked
  EXPECT_EQ(set_dacl(read_only, DACL_SECURITY_INFORMATION, "D:(A;;CC;;;BA)"), ERROR_ACCESS_DENIED);
  Handle full = object("O:SYD:(A;;CC;;;WD)");
  EXPECT_EQ(SetSecurityInfo(full, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt)
                .error(),
            ERROR_INVALID_OWNER);
  EXPECT_EQ(GetSecurityInfo(full, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION).error(),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetSecurityInfo(Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION).error(),
            ERROR_INVALID_HANDLE);
  // A NULL DACL is set as one.
  ASSERT_TRUE(SetSecurityInfo(full, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(read(full), "O:SYD:NO_ACCESS_CONTROL");
}

TEST_F(KernelSecurityTest, SetKernelObjectSecurityTakesTheControlBitsAsGiven) {
  Handle handle = object("O:SYD:(A;;CC;;;WD)");
  ASSERT_TRUE(SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, sd("D:P(A;;DC;;;BA)")));
  EXPECT_EQ(read(handle), "O:SYD:P(A;;DC;;;BA)");
  ASSERT_TRUE(SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, sd("D:(A;;DC;;;BA)")));
  EXPECT_EQ(read(handle), "O:SYD:(A;;DC;;;BA)");
}

TEST_F(KernelSecurityTest, DriftAndReadBackHooks) {
  Handle handle = object("O:SYD:P(A;;CC;;;WD)(A;;DC;;;BA)(A;;LC;;;SY)");
  // The read-back hook: the next write loses an entry on the way, so every
  // read differs from what was written; the write after it is whole.
  const std::string three = "D:P(A;;CC;;;WD)(A;;DC;;;BA)(A;;LC;;;SY)";
  testing::omit_entry_in_next_kernel_write(1);
  EXPECT_EQ(set_dacl(handle, DACL_SECURITY_INFORMATION, three), ERROR_SUCCESS);
  EXPECT_EQ(read(handle), "O:SYD:P(A;;CC;;;WD)(A;;LC;;;SY)");
  EXPECT_EQ(read(handle), "O:SYD:P(A;;CC;;;WD)(A;;LC;;;SY)");
  testing::omit_entry_in_next_kernel_write(3);  // past the entries: nothing
  EXPECT_EQ(set_dacl(handle, DACL_SECURITY_INFORMATION, three), ERROR_SUCCESS);
  EXPECT_EQ(read(handle), "O:SY" + three);
  EXPECT_EQ(set_dacl(handle, DACL_SECURITY_INFORMATION, three), ERROR_SUCCESS);
  EXPECT_EQ(read(handle), "O:SY" + three);

  // The drift hook needs no access on the handle, changes the parts it is
  // given and stays.
  Handle read_only = object("O:SYD:P(A;;CC;;;WD)", READ_CONTROL);
  ASSERT_TRUE(testing::change_kernel_object_security(read_only, sd("D:(A;;CC;;;AU)")));
  EXPECT_EQ(read(read_only), "O:SYD:(A;;CC;;;AU)");
  ASSERT_TRUE(testing::change_kernel_object_security(read_only, sd("O:BA")));
  EXPECT_EQ(read(read_only), "O:BAD:(A;;CC;;;AU)");
  EXPECT_EQ(testing::change_kernel_object_security(Handle(), sd("D:")).error(),
            ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace quillmere::win32
