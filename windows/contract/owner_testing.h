// The owner SID the tests of the names derived from an owner take (the one
// account_identity.h shows), and the owner key it hashes to.
#pragma once

#include <string_view>

namespace quillmere::windows::testing {

inline constexpr std::string_view kOwner = "S-1-5-21-1-2-3-1001";
// SHA-256 of "S-1-5-21-1-2-3-1001", checked with an independent SHA-256.
inline constexpr std::string_view kOwnerKey =
    "c169ebe52e9c0ba43200ce3a6af1b392219cdaf6006bba3e879ccb699a245fae";

}  // namespace quillmere::windows::testing
