// Desktops: their descriptors, their names and their lifetime.
#include "win32/desktop.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/wine_testing.h"
#include "win32/file_security.h"
#include "win32/pipe.h"
#include "win32/security.h"
#include "win32/security_testing.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

using testing::kOwnerAndDacl;
using testing::sd;

constexpr ACCESS_MASK kAll = 0x000F01FF;

std::string sddl(SecurityView descriptor) {
  auto text = ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   kOwnerAndDacl);
  return text ? utf16_to_utf8_lossy(*text) : "<invalid>";
}

std::string read_back(const Handle& desktop) {
  auto descriptor = GetSecurityInfo(desktop, SE_WINDOW_OBJECT, kOwnerAndDacl);
  if (!descriptor) return "error " + std::to_string(descriptor.error());
  return sddl(*descriptor);
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { user_ = standin::current_user_sid_text(); }

  // Wine keeps no desktop descriptors: they read back empty.
  static bool descriptors_kept() {
#ifdef _WIN32
    return !quillmere::testing::running_under_wine();
#else
    return true;
#endif
  }
  std::u16string name(std::u16string_view prefix) const { return machine_.unique_name(prefix); }

  // The private desktop's descriptor: SYSTEM, Administrators, the user, a
  // logon SID and a capability, each with every desktop right.
  std::string private_descriptor() const {
    std::string text = "O:" + user_ + "D:P";
    for (const std::string& sid : {std::string("SY"), std::string("BA"), user_,
                                   std::string("S-1-5-5-0-77"), std::string("S-1-15-3-1024-1")}) {
      text += "(A;;0x000f01ff;;;" + sid + ")";
    }
    return text;
  }

  Win32Result<Handle> create(std::u16string_view name, const std::string& descriptor,
                             ACCESS_MASK access = kAll) {
    SecurityAttributes attributes;
    attributes.security_descriptor = sd(descriptor);
    return CreateDesktopW(name, nullptr, nullptr, 0, access, &attributes);
  }

  standin::TestMachine machine_;
  std::string user_;
};

TEST_F(DesktopTest, TheDescriptorReadsBackAsCreatedAndAsSet) {
  if (!descriptors_kept()) GTEST_SKIP() << "Wine keeps no desktop DACLs: they read back empty";
  auto desktop = create(name(u"Quillmere-00112233445566778899aabbccddeeff"), private_descriptor());
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ(read_back(*desktop), sddl(sd(private_descriptor())));

  auto dacl = sd("D:P(A;;GA;;;SY)(A;;GR;;;" + user_ + ")");
  auto parsed = GetSecurityDescriptorDacl(dacl);
  ASSERT_TRUE(parsed && parsed->dacl);
  ASSERT_TRUE(SetSecurityInfo(*desktop, SE_WINDOW_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              std::nullopt, std::nullopt, parsed->dacl, std::nullopt));
  // Generic rights are kept as the desktop's own.
  EXPECT_EQ(read_back(*desktop),
            sddl(sd("O:" + user_ + "D:P(A;;0xf01ff;;;SY)(A;;0x20041;;;" + user_ + ")")));
  // The window-object type names desktops only.
  auto pipe = CreateNamedPipeW(u"\\\\.\\pipe\\" + name(u"q-desktop"), PIPE_ACCESS_DUPLEX, 0, 1, 64,
                               64, 0, nullptr);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(GetSecurityInfo(*pipe, SE_WINDOW_OBJECT, kOwnerAndDacl).error(),
            ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(GetSecurityInfo(*desktop, SE_KERNEL_OBJECT, kOwnerAndDacl));
  EXPECT_EQ(CloseDesktop(*pipe).error(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(CloseDesktop(*desktop));
  EXPECT_FALSE(desktop->valid());
}

// A taken name opens the desktop that has it, with its own descriptor; once
// its last handle closes the name is free.
TEST_F(DesktopTest, ATakenNameOpensTheExistingDesktopUntilItsLastHandleCloses) {
  if (!descriptors_kept()) GTEST_SKIP() << "Wine keeps no desktop DACLs: they read back empty";
  const std::string first = "O:" + user_ + "D:P(A;;0x000f01ff;;;" + user_ + ")";
  const std::string second =
      "O:" + user_ + "D:P(A;;0x000f01ff;;;SY)(A;;0x000f01ff;;;" + user_ + ")";
  auto desktop = create(name(u"Quillmere-a"), first);
  ASSERT_TRUE(desktop);
  auto again = create(name(u"QUILLMERE-A"), second);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_back(*again), sddl(sd(first)));
  auto other = create(name(u"Quillmere-b"), second);
  ASSERT_TRUE(other);
  EXPECT_EQ(read_back(*other), sddl(sd(second)));
  ASSERT_TRUE(CloseDesktop(*desktop));
  EXPECT_EQ(read_back(*again), sddl(sd(first)));
  ASSERT_TRUE(CloseDesktop(*again));
  auto fresh = create(name(u"Quillmere-a"), second);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_back(*fresh), sddl(sd(second)));

  // An existing desktop that does not grant the caller what it asks.
  ASSERT_NO_FATAL_FAILURE(testing::enable_restore_privilege());
  auto closed = create(name(u"Quillmere-c"), "O:SYD:P(A;;0x000f01ff;;;SY)");
  ASSERT_TRUE(closed);
  EXPECT_EQ(create(name(u"Quillmere-c"), first).error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

#ifndef _WIN32
// A closed desktop's file serves the next desktop of any name, written over
// whole, while a name that a desktop has still opens that desktop.
TEST_F(DesktopTest, AClosedDesktopsFileServesTheNextDesktopOnly) {
  auto files = [&] {
    std::set<ino_t> found;
    for (const auto& entry : std::filesystem::directory_iterator(machine_.root() + "/desktop")) {
      struct stat st;
      if (::stat(entry.path().c_str(), &st) == 0) found.insert(st.st_ino);
    }
    return found;
  };
  const std::string small = "O:" + user_ + "D:P(A;;0x000f01ff;;;" + user_ + ")";
  auto live = create(u"Quillmere-live", small);
  ASSERT_TRUE(live);
  auto closing = create(u"Quillmere-old", private_descriptor());
  ASSERT_TRUE(closing);
  std::set<ino_t> before = files();
  ASSERT_TRUE(CloseDesktop(*closing));
  EXPECT_EQ(files(), before);  // kept, not removed

  // The kept file may not take a live desktop's name.
  auto again = create(u"Quillmere-live", private_descriptor());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_back(*again), sddl(sd(small)));

  // A new name takes the kept file, and nothing of the old, longer
  // descriptor is left behind the new one.
  auto next = create(u"Quillmere-new", small);
  ASSERT_TRUE(next);
  EXPECT_EQ(read_back(*next), sddl(sd(small)));
  EXPECT_EQ(files(), before);
  auto old = create(u"Quillmere-old", small);
  ASSERT_TRUE(old);
  EXPECT_EQ(read_back(*old), sddl(sd(small)));
}

#endif  // _WIN32

TEST_F(DesktopTest, RefusesWhatItDoesNotTake) {
  int device = 0;
  SecurityAttributes attributes;
  attributes.security_descriptor = sd(private_descriptor());
  EXPECT_EQ(CreateDesktopW(u"", nullptr, nullptr, 0, kAll, &attributes).error(),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateDesktopW(u"a\\b", nullptr, nullptr, 0, kAll, &attributes).error(),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateDesktopW(u"d", &device, nullptr, 0, kAll, &attributes).error(),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateDesktopW(u"d", nullptr, nullptr, 2, kAll, &attributes).error(),
            ERROR_INVALID_PARAMETER);
  attributes.security_descriptor = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(CreateDesktopW(u"d", nullptr, nullptr, 0, kAll, &attributes).error(),
            ERROR_INVALID_SECURITY_DESCR);
}

// A desktop that does not keep what it was given, as a caller comparing the
// read-back must notice.
TEST_F(DesktopTest, TheOmissionHookDropsAnEntryOfTheNextDesktop) {
  if (!descriptors_kept()) GTEST_SKIP() << "Wine keeps no desktop DACLs: they read back empty";
  testing::omit_entry_in_next_kernel_write(4);
  auto desktop = create(name(u"Quillmere-d"), private_descriptor());
  ASSERT_TRUE(desktop);
  EXPECT_NE(read_back(*desktop), sddl(sd(private_descriptor())));
  EXPECT_EQ(read_back(*desktop).find("S-1-15-3-1024-1"), std::string::npos);
}

#ifndef _WIN32
// The stand-in keeps the station's descriptor where the host has room for
// it: each size reads back as set, through a handle opened after the set,
// a large one included (past what the host's file attributes hold) and the
// small one set after it.
TEST_F(DesktopTest, TheWindowStationsDescriptorReadsBackAsSetWhateverItsSize) {
  for (int entries : {2, 300, 3}) {
    std::string dacl = "D:(A;;0xf037f;;;" + user_ + ")";
    for (int i = 0; i < entries; ++i) {
      dacl += "(A;;0x37f;;;S-1-5-21-1-2-3-" + std::to_string(1000 + i) + ")";
    }
    auto parsed_sd = sd(dacl);
    auto parsed = GetSecurityDescriptorDacl(parsed_sd);
    ASSERT_TRUE(parsed && parsed->dacl);
    auto station = OpenWindowStationW(u"WinSta0", false, READ_CONTROL | WRITE_DAC);
    ASSERT_TRUE(station) << station.error();
    ASSERT_TRUE(SetSecurityInfo(*station, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, std::nullopt,
                                std::nullopt, parsed->dacl, std::nullopt))
        << entries;
    auto again = OpenWindowStationW(u"WinSta0", false, READ_CONTROL);
    ASSERT_TRUE(again) << again.error();
    auto descriptor = GetSecurityInfo(*again, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(descriptor) << descriptor.error();
    EXPECT_EQ(sddl(*descriptor), sddl(parsed_sd)) << entries;
  }
}
#endif

// The caller's window station by name, with the size protocol; on the
// stand-in a machine setting names it (a service's session, say).
TEST_F(DesktopTest, TheWindowStationNamesItselfWithTheSizeProtocol) {
#ifdef _WIN32
  const std::u16string station = u"WinSta0";
#else
  const std::u16string station = u"Service-0x0-3e7$";
  testing::set_window_station(station);
#endif
  auto handle = GetProcessWindowStation();
  ASSERT_TRUE(handle) << handle.error();
  DWORD needed = 0;
  EXPECT_EQ(GetUserObjectInformationW(*handle, UOI_NAME, {}, &needed).error(),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(needed, 2 * (station.size() + 1));
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetUserObjectInformationW(*handle, UOI_NAME, buffer, &needed));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())), station);
  EXPECT_EQ(GetUserObjectInformationW(*handle, 99, buffer, &needed).error(),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace quillmere::win32
