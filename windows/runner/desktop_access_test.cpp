#include "windows/runner/desktop_access.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "base/native_string.h"
#include "win32/desktop.h"
#include "win32/file_security.h"
#include "win32/security.h"
#include "win32/testing/test_machine.h"

namespace quillmere::windows::runner {
namespace {

// The station's and the Default desktop's DACLs, in SDDL.
std::string window_dacls() {
  std::string texts;
  for (bool station : {true, false}) {
    auto object = station ? win32::OpenWindowStationW(u"WinSta0", false, READ_CONTROL)
                          : win32::OpenDesktopW(u"Default", 0, false, READ_CONTROL);
    if (!object) return "?";
    auto descriptor =
        win32::GetSecurityInfo(*object, win32::SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION);
    if (!descriptor) return "?";
    auto text = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        *descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION);
    texts += text ? NativeString::from_utf16(*text).wtf8() : "?";
    texts += '\n';
  }
  return texts;
}

// Launches at once each read, change and write back the same two DACLs: no
// launch's entries may be lost to another's write, and all go again after.
TEST(DesktopAccessTest, LaunchesAtOnceKeepEachOthersEntries) {
  win32::standin::TestMachine machine;
  const std::string before = window_dacls();
  if (before.find("D:(") == std::string::npos) {
    GTEST_SKIP() << "Wine keeps no window-station or desktop DACLs: they read back empty";
  }
  constexpr int kLaunches = 8;
  std::vector<std::string> sids;
  for (int i = 0; i < kLaunches; ++i) sids.push_back("S-1-5-5-0-" + std::to_string(9000 + i));

  std::vector<DesktopAccess> held(kLaunches);
  std::barrier start(kLaunches);
  std::barrier all_given(kLaunches + 1);
  std::barrier checked(kLaunches + 1);
  std::vector<std::jthread> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.emplace_back([&, i] {
      start.arrive_and_wait();
      auto access = DesktopAccess::give(sids[std::size_t(i)]);
      EXPECT_TRUE(access) << (access ? 0 : access.error());
      if (access) held[std::size_t(i)] = std::move(*access);
      all_given.arrive_and_wait();
      checked.arrive_and_wait();
      held[std::size_t(i)] = DesktopAccess();  // takes its entries out
    });
  }
  all_given.arrive_and_wait();
  const std::string during = window_dacls();
  for (const std::string& sid : sids) {
    // Expectations only: the threads wait for this check to end.
    std::size_t desktop = during.find('\n');
    EXPECT_LT(during.find(sid), desktop) << sid << " lost from the station: " << during;
    EXPECT_NE(during.find(sid, desktop), std::string::npos)
        << sid << " lost from the desktop: " << during;
  }
  checked.arrive_and_wait();
  launches.clear();
  EXPECT_EQ(window_dacls(), before);
}

}  // namespace
}  // namespace quillmere::windows::runner
