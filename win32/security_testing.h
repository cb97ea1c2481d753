// Security descriptors written as SDDL texts and read back as texts, for the
// tests of the security calls and of the objects that keep a descriptor.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/native_string.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/token.h"

namespace quillmere::win32::testing {

inline constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

inline std::u16string u16(std::string_view text) { return utf8_to_utf16(text); }

// The descriptor of an SDDL text; empty, and a failed expectation, if the
// text does not convert.
inline SecurityBuffer sd(std::string_view text) {
  auto result = ConvertStringSecurityDescriptorToSecurityDescriptorW(u16(text), SDDL_REVISION_1);
  EXPECT_TRUE(result) << text << " error " << (result ? 0 : result.error());
  return result ? *result : SecurityBuffer{};
}

// The SDDL text of the parts `information` names, "<error>" if the
// descriptor does not convert.
inline std::string text(SecurityView descriptor, SECURITY_INFORMATION information = kOwnerAndDacl) {
  auto result = ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     information);
  return result ? utf16_to_utf8_lossy(*result) : "<error>";
}

// Enables SeRestorePrivilege on the process's token, which an elevated
// administrator's holds: a new object may then be owned by anyone. The
// machine is elevated for the adjustment only; the privilege stays enabled.
inline void enable_restore_privilege() {
  set_token_elevation(true);
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  ASSERT_TRUE(token);
  auto luid = LookupPrivilegeValueW(std::nullopt, u"SeRestorePrivilege");
  ASSERT_TRUE(luid);
  const LUID_AND_ATTRIBUTES enabled[] = {{*luid, SE_PRIVILEGE_ENABLED}};
  ASSERT_TRUE(AdjustTokenPrivileges(*token, false, enabled));
  set_token_elevation(std::nullopt);
}

}  // namespace quillmere::win32::testing
