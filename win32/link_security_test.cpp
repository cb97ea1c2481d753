// The security calls and links: by name they work on the object a final link
// points to, as a handle from a plain open of the same name does, while the
// attribute query and an open with FILE_FLAG_OPEN_REPARSE_POINT see the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/native_string.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/security.h"
#include "win32/standin/test_machine.h"

namespace quillmere::win32 {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

SecurityBuffer descriptor_of(std::u16string_view sddl) {
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1).value();
}

std::string dacl_text(const Win32Result<SecurityBuffer>& descriptor) {
  if (!descriptor) return "<error " + std::to_string(descriptor.error()) + ">";
  auto text = ConvertSecurityDescriptorToStringSecurityDescriptorW(*descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION);
  return text ? utf16_to_utf8_lossy(*text) : "<unconvertible>";
}

class LinkSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_directory_all(u"C:\\ProgramData\\L"));
    auto target =
        CreateFileW(kTarget, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(target);
    ASSERT_EQ(::symlink(machine_.drive_c("ProgramData/L/target").c_str(),
                        machine_.drive_c("ProgramData/L/link").c_str()),
              0);
  }
  std::string named(std::u16string_view path) {
    return dacl_text(GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION));
  }
  std::string by_handle(std::u16string_view path, DWORD flags) {
    auto file = CreateFileW(path, READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, flags);
    if (!file) return "<error " + std::to_string(file.error()) + ">";
    return dacl_text(GetSecurityInfo(*file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION));
  }

  static constexpr std::u16string_view kTarget = u"C:\\ProgramData\\L\\target";
  static constexpr std::u16string_view kLink = u"C:\\ProgramData\\L\\link";
  standin::TestMachine machine_;
};

TEST_F(LinkSecurityTest, CallsByNameFollowAFinalLink) {
  ASSERT_TRUE(
      SetFileSecurityW(kLink, DACL_SECURITY_INFORMATION, descriptor_of(u"D:P(A;;FA;;;OW)")));
  EXPECT_EQ(named(kTarget), "D:P(A;;FA;;;OW)");
  EXPECT_EQ(named(kLink), named(kTarget));
  EXPECT_EQ(by_handle(kLink, FILE_ATTRIBUTE_NORMAL), named(kLink));
  // The link itself kept nothing of the change.
  EXPECT_NE(by_handle(kLink, FILE_FLAG_OPEN_REPARSE_POINT), "D:P(A;;FA;;;OW)");
  EXPECT_TRUE(GetFileAttributesExW(kLink)->file_attributes & FILE_ATTRIBUTE_REPARSE_POINT);

  SecurityBuffer readable = descriptor_of(u"D:(A;;FR;;;WD)");
  ASSERT_TRUE(SetNamedSecurityInfoW(
      kLink, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      std::nullopt, std::nullopt, GetSecurityDescriptorDacl(readable)->dacl, std::nullopt));
  EXPECT_EQ(named(kTarget), "D:PAI(A;;FR;;;WD)");
}

TEST_F(LinkSecurityTest, ADanglingLinkHasNoDescriptorByName) {
  ASSERT_TRUE(DeleteFileW(kTarget));
  EXPECT_EQ(named(kLink), "<error 2>");
  EXPECT_EQ(
      SetFileSecurityW(kLink, DACL_SECURITY_INFORMATION, descriptor_of(u"D:P(A;;FA;;;OW)")).error(),
      ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(GetFileAttributesExW(kLink));
}

// Set through a handle, the descriptor is the handle's object's, as given.
TEST_F(LinkSecurityTest, SetKernelObjectSecurityKeepsTheControlBitsAsGiven) {
  auto file = CreateFileW(kLink, READ_CONTROL | WRITE_DAC, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(file);
  ASSERT_TRUE(
      SetKernelObjectSecurity(*file, DACL_SECURITY_INFORMATION, descriptor_of(u"D:P(A;;FA;;;OW)")));
  EXPECT_EQ(named(kTarget), "D:P(A;;FA;;;OW)");
  auto read_only =
      CreateFileW(kTarget, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(SetKernelObjectSecurity(*read_only, DACL_SECURITY_INFORMATION,
                                    descriptor_of(u"D:(A;;FA;;;WD)"))
                .error(),
            ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace quillmere::win32
