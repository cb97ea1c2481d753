// The security calls and links: by name they work on the object a final link
// points to, as a handle from a plain open of the same name does, while the
// attribute query and an open with FILE_FLAG_OPEN_REPARSE_POINT see the link.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/file.h"
#include "win32/file_security.h"
#include "win32/file_testing.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"
#ifdef _WIN32
#include "win32/system/native.h"
#include "win32/system/windows_api.h"
#endif

namespace quillmere::win32 {
namespace {

using testing::kShareAll;

// For descriptor strings known to parse: the result is unwrapped here without a check of its own.
SecurityBuffer descriptor_of(std::u16string_view sddl) {
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1).value();
}

// Puts success and failure into one string so that a single comparison covers both: a read that
// fails with error 2 gives "<error 2>". Only the DACL is converted, so owner and group never enter
// the comparison.
std::string dacl_text(const Win32Result<SecurityBuffer>& descriptor) {
  if (!descriptor) return "<error " + std::to_string(descriptor.error()) + ">";
  auto text = ConvertSecurityDescriptorToStringSecurityDescriptorW(*descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION);
  return text ? utf16_to_utf8_lossy(*text) : "<unconvertible>";
}

class LinkSecurityTest : public ::testing::Test {
 protected:
  // The order matters: the directory has to exist before the target, and the link is made last to
  // point at a file that is there.
  void SetUp() override {
#ifdef _WIN32
    if (quillmere::testing::running_under_wine()) {
      GTEST_SKIP() << "Wine keeps no file DACLs (it reads them back from the Unix mode bits) "
                      "and its CreateSymbolicLinkW answers TRUE and makes no link";
    }
#endif
    ASSERT_TRUE(create_directory_all(directory_));
    // The share mode is 0, so this handle must be gone before a test opens the target. It is local
    // to SetUp and closes when SetUp returns.
    auto target =
        CreateFileW(target_, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(target);
#ifdef _WIN32
    ASSERT_TRUE(::CreateSymbolicLinkW(native::Wide(link_), native::Wide(target_),
                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
#else
    // The link's text is a host path, and both names must match directory_: ProgramData/L under
    // drive_c is C:\ProgramData\L.
    ASSERT_EQ(::symlink(machine_.drive_c("ProgramData/L/target").c_str(),
                        machine_.drive_c("ProgramData/L/link").c_str()),
              0);
#endif
  }
  std::string named(std::u16string_view path) {
    return dacl_text(GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION));
  }
  // READ_CONTROL is enough to read a DACL. The flags choose the object: FILE_ATTRIBUTE_NORMAL
  // opens what the link points to, FILE_FLAG_OPEN_REPARSE_POINT the link itself. A failed open is
  // reported in the same form as a failed read.
  std::string by_handle(std::u16string_view path, DWORD flags) {
    auto file = CreateFileW(path, READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, flags);
    if (!file) return "<error " + std::to_string(file.error()) + ">";
    return dacl_text(GetSecurityInfo(*file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION));
  }

  // Declared ahead of the paths because members are initialised in declaration order and
  // directory_ can be built from machine_.root().
  standin::TestMachine machine_;
#ifdef _WIN32
  const std::u16string directory_ = utf8_to_utf16(machine_.root()) + u"\\L";
#else
  const std::u16string directory_ = u"C:\\ProgramData\\L";
#endif
  const std::u16string target_ = directory_ + u"\\target";
  const std::u16string link_ = directory_ + u"\\link";
};

TEST_F(LinkSecurityTest, CallsByNameFollowAFinalLink) {
  // Written through the link's name and then read back by both names. The P marks the DACL as
  // protected from inheritance, so its one entry is all that the text shows.
  ASSERT_TRUE(
      SetFileSecurityW(link_, DACL_SECURITY_INFORMATION, descriptor_of(u"D:P(A;;FA;;;OW)")));
  EXPECT_EQ(named(target_), "D:P(A;;FA;;;OW)");
  EXPECT_EQ(named(link_), named(target_));
  EXPECT_EQ(by_handle(link_, FILE_ATTRIBUTE_NORMAL), named(link_));
  // The link itself kept nothing of the change.
  EXPECT_NE(by_handle(link_, FILE_FLAG_OPEN_REPARSE_POINT), "D:P(A;;FA;;;OW)");
  // The name is still a link, so the change did not replace it with a plain file.
  EXPECT_TRUE(GetFileAttributesExW(link_)->file_attributes & FILE_ATTRIBUTE_REPARSE_POINT);

  SecurityBuffer readable = descriptor_of(u"D:(A;;FR;;;WD)");
  // The given DACL has no P; the PROTECTED flag adds it. This call also marks the DACL as
  // auto-inherited, hence PAI, where SetFileSecurityW above came back with P alone. The nullopt
  // arguments leave owner, group and SACL as they are.
  ASSERT_TRUE(SetNamedSecurityInfoW(
      link_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      std::nullopt, std::nullopt, GetSecurityDescriptorDacl(readable)->dacl, std::nullopt));
  EXPECT_EQ(named(target_), "D:PAI(A;;FR;;;WD)");
}

TEST_F(LinkSecurityTest, ADanglingLinkHasNoDescriptorByName) {
  // Removes only the file behind the link, so calls that follow the name now end at nothing while
  // the attribute query below still finds the link.
  ASSERT_TRUE(DeleteFileW(target_));
  EXPECT_EQ(named(link_), "<error 2>");
  EXPECT_EQ(
      SetFileSecurityW(link_, DACL_SECURITY_INFORMATION, descriptor_of(u"D:P(A;;FA;;;OW)")).error(),
      ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(GetFileAttributesExW(link_));
}

// Set through a handle, the descriptor is the handle's object's, as given.
TEST_F(LinkSecurityTest, SetKernelObjectSecurityKeepsTheControlBitsAsGiven) {
  // Opened without the reparse flag, so the handle is the target's. WRITE_DAC is what allows the
  // set call below.
  auto file = CreateFileW(link_, READ_CONTROL | WRITE_DAC, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(file);
  ASSERT_TRUE(
      SetKernelObjectSecurity(*file, DACL_SECURITY_INFORMATION, descriptor_of(u"D:P(A;;FA;;;OW)")));
  EXPECT_EQ(named(target_), "D:P(A;;FA;;;OW)");
  auto read_only =
      CreateFileW(target_, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(read_only);
  // GENERIC_READ carries no WRITE_DAC. The rights were fixed when the handle was opened, so the
  // call is refused even though the file's DACL gives its owner full access.
  EXPECT_EQ(SetKernelObjectSecurity(*read_only, DACL_SECURITY_INFORMATION,
                                    descriptor_of(u"D:(A;;FA;;;WD)"))
                .error(),
            ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace quillmere::win32
