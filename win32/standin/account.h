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

// The SID of the local user `name` when `password` is its password:
// ERROR_LOGON_FAILURE for an unknown user or another password,
// ERROR_ACCOUNT_DISABLED or ERROR_ACCOUNT_LOCKED_OUT for a user that may not
// log on.
Win32Result<SecurityBuffer> check_local_logon(std::u16string_view name,
                                              std::u16string_view password);

// The SIDs of the local groups that hold `user`, directly or through other
// groups, in the machine's order of groups.
Win32Result<std::vector<std::string>> local_groups_of(SecurityView user);

}  // namespace quillmere::win32::standin
