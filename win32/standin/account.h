// The stand-in's local accounts (account.cpp keeps them in the machine-state
// store "accounts"), for the layer's other parts: the logon of a local user.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/error.h"
#include "win32/security.h"

namespace quillmere::win32::standin {

// The name Windows gives the machine's own account domain.
inline constexpr std::u16string_view kComputerDomain = u"QUILLMERE";

// PBKDF2 with HMAC-SHA-256, one 32-byte block: the stored form of a local
// user's password.
std::array<unsigned char, 32> pbkdf2_hmac_sha256(std::span<const unsigned char> password,
                                                 std::span<const unsigned char> salt,
                                                 int iterations);

// A local user's logon: its SID and the SIDs of the local groups that hold
// it, directly or through other groups, in the machine's order of groups,
// both from one reading of the accounts.
struct LocalLogon {
  SecurityBuffer sid;
  std::vector<std::string> groups;
};

// The logon of the local user `name` when `password` is its password:
// ERROR_LOGON_FAILURE for an unknown user or another password,
// ERROR_ACCOUNT_DISABLED or ERROR_ACCOUNT_LOCKED_OUT for a user that may not
// log on.
Win32Result<LocalLogon> local_logon(std::u16string_view name, std::u16string_view password);

// The SID of that logon alone.
Win32Result<SecurityBuffer> check_local_logon(std::u16string_view name,
                                              std::u16string_view password);

}  // namespace quillmere::win32::standin
