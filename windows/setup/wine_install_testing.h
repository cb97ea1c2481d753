// The one way an installation fails under Wine: it keeps no file DACLs (it
// turns a DACL into Unix mode bits and reads one back from them), so the
// setup's check that the state directory reads back its protected DACL
// stops every install. A test that needs an installed machine skips there
// with that reason; any other failure stays a failure.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/wine_testing.h"

namespace quillmere::windows::testing {

// The skip reason when `installed` (a Result whose error is a message or
// has one) failed as every install under Wine does.
template <class Installed>
std::optional<std::string> wine_stopped_install(const Installed& installed) {
  if (installed || !quillmere::testing::running_under_wine()) return std::nullopt;
  std::string message;
  if constexpr (std::is_convertible_v<decltype(installed.error()), std::string_view>) {
    message = installed.error();
  } else {
    message = installed.error().message();
  }
  if (message.find("protected DACL read-back mismatch") == std::string::npos) return std::nullopt;
  return "Wine keeps no file DACLs, so the installation stops at the state directory's "
         "protected-DACL read-back: " +
         message;
}

}  // namespace quillmere::windows::testing

// Skips the test when the install `installed` failed as Wine's do.
#define QM_SKIP_IF_WINE_STOPPED_INSTALL(installed)                                       \
  if (auto wine_reason = ::quillmere::windows::testing::wine_stopped_install(installed)) \
  GTEST_SKIP() << *wine_reason
