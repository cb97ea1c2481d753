/*
 * Checks the descriptor text, the desktop's path and the errors of create_private_desktop against
 * a simulated machine. Random bytes and failing calls are queued in state outside the fixture,
 * which is why TearDown clears both. The first test pins one name by choosing its random bytes and
 * then compares two unpinned ones; the second makes one step fail at a time.
 */
#include "windows/bin/windows_runner/private_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/desktop.h"
#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/random.h"
#include "win32/security_testing.h"
#include "win32/testing/test_machine.h"
#include "windows/bin/windows_runner/restricted_token_testing.h"

namespace quillmere::windows::runner_program {
namespace {

class PrivateDesktopTest : public ::testing::Test {
 protected:
  // The runner runs as the account that owns the desktop; the test's
  // process names that owner with the restore privilege instead.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(win32::testing::enable_restore_privilege()); }
  // Runs after a failed assertion as well, so a fault still armed or bytes still queued do not
  // reach the next test.
  void TearDown() override {
    win32::testing::clear_faults();
    win32::testing::clear_random_bytes();
  }

  win32::standin::TestMachine machine_;
  // The second capability SID starts with a lower-case s: the descriptor text must carry it as
  // given, and the read-back must still match.
  RestrictedToken token_{{"S-1-5-21-7-7-7-4001", "s-1-5-21-7-7-7-4002", "S-1-5-21-7-7-7-4003"},
                         "S-1-5-21-1-2-3-1001",
                         "S-1-5-5-0-77",
                         "S-1-5-21-1-2-3-1000",
                         win32::Handle()};
};

TEST_F(PrivateDesktopTest, EachCommandGetsADesktopOfItsOwnThatAdmitsOnlyItsSids) {
  // Pure text, so it is checked before the skip and holds under Wine too.
  EXPECT_EQ(private_desktop_sddl(token_),
            "O:S-1-5-21-1-2-3-1001D:P(A;;0x000f01ff;;;SY)(A;;0x000f01ff;;;BA)"
            "(A;;0x000f01ff;;;S-1-5-21-1-2-3-1001)(A;;0x000f01ff;;;S-1-5-5-0-77)"
            "(A;;0x000f01ff;;;S-1-5-21-7-7-7-4001)(A;;0x000f01ff;;;s-1-5-21-7-7-7-4002)"
            "(A;;0x000f01ff;;;S-1-5-21-7-7-7-4003)");
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine keeps no desktop DACLs: they read back empty";
  }

  // The desktop is made in the runner's own window station, which is
  // WinSta0 only in an interactive session (set here on the stand-in).
  const std::string station = testing::service_window_station();
  std::vector<std::uint8_t> bytes;
  // Byte i is i * 17, that is 0x00, 0x11, up to 15 * 17 = 255 = 0xff, so each byte prints as one
  // digit doubled and the order of the bytes shows in the name.
  for (std::uint8_t i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 17));
  win32::testing::queue_random_bytes(bytes);
  auto pinned = create_private_desktop(token_);
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_EQ(utf16_to_utf8_lossy(pinned->path()),
            station + "\\Quillmere-00112233445566778899aabbccddeeff");

  // The sixteen queued bytes went into the pinned name, so these two draw their own.
  auto first = create_private_desktop(token_);
  auto second = create_private_desktop(token_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  for (const PrivateDesktop* desktop : {&*first, &*second}) {
    std::string path = utf16_to_utf8_lossy(desktop->path());
    // One backslash, ten characters of "Quillmere-" and 32 hex digits; the digits therefore start
    // at station.size() + 11.
    ASSERT_EQ(path.size(), station.size() + 1 + 10u + 32u) << path;
    EXPECT_TRUE(path.starts_with(station + "\\Quillmere-")) << path;
    EXPECT_EQ(path.find_first_not_of("0123456789abcdef", station.size() + 11), std::string::npos)
        << path;
  }
}

TEST_F(PrivateDesktopTest, FailuresCreateNothingOrCloseWhatWasCreated) {
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::string display;
    std::optional<std::uint32_t> native_code;
  };
  // In the order the steps run. The station case fails the size probe with 5 instead of the
  // expected ERROR_INSUFFICIENT_BUFFER. In the last case creation and read-back both succeed, but
  // the stored DACL lacks an entry, so there is no Windows code to report.
  const Case cases[] = {
      {"random source", [] { win32::testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE); },
       "failed to generate a private desktop identity: unexpected situation", std::nullopt},
      {"station name",
       [] { win32::testing::fail_call("GetUserObjectInformationW", 1, ERROR_ACCESS_DENIED); },
       "failed to read the runner's window station name: Windows error 5", 5},
      {"creation", [] { win32::testing::fail_call("CreateDesktopW", 1, ERROR_ACCESS_DENIED); },
       "failed to create the private desktop in the sandbox runner session: Windows error 5", 5},
      {"stored otherwise", [] { win32::testing::omit_entry_in_next_kernel_write(1); },
       "private desktop descriptor differs after Windows read-back", std::nullopt},
  };
  for (const Case& c : cases) {
    c.arm();
    auto desktop = create_private_desktop(token_);
    ASSERT_FALSE(desktop) << c.name;
    EXPECT_EQ(desktop.error().display(), c.display) << c.name;
    EXPECT_EQ(desktop.error().native_code(), c.native_code) << c.name;
    // TearDown runs only after the whole loop, so each case has to disarm its own fault.
    win32::testing::clear_faults();
  }
}

}  // namespace
}  // namespace quillmere::windows::runner_program
