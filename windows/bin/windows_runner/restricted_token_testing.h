// For the runner's tests that build a restricted token: Wine's
// CreateRestrictedToken keeps no restricting SIDs, and reading them back
// fails (Windows error 1), so every such token fails its read-back there.
#pragma once

#include <gtest/gtest.h>

#include "base/wine_testing.h"

#define QM_SKIP_WITHOUT_RESTRICTING_SIDS()                                                \
  if (::quillmere::testing::running_under_wine())                                         \
  GTEST_SKIP() << "Wine's CreateRestrictedToken keeps no restricting SIDs: reading them " \
                  "back fails (Windows error 1)"

#include <string>

#include "base/native_string.h"
#include "win32/desktop.h"
#include "win32/testing/test_machine.h"

namespace quillmere::windows::runner_program::testing {

// The window station a runner in a service's session has, set on the
// stand-in; on Windows the tests' own interactive one.
inline std::string service_window_station() {
  if (!win32::testing::kOnStandIn) return "WinSta0";
  const std::string station = "Service-0x0-3e7$";
  win32::testing::set_window_station(utf8_to_utf16(station));
  return station;
}

}  // namespace quillmere::windows::runner_program::testing
