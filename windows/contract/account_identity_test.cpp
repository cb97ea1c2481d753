/*
 * Pins the account and group names derived from an owner SID: one fixed example, then the shape of
 * the names for arbitrary text, with the suffix checked against owner_sid_digest_hex.
 */
#include "windows/contract/account_identity.h"

#include <gtest/gtest.h>

#include "windows/contract/owner_key.h"

namespace quillmere::windows {
namespace {

TEST(AccountIdentity, NamesFromTheOwnerKey) {
  const AccountIdentity expected{"QlmOff_c169ebe52e9c", "QlmOn_c169ebe52e9c",
                                 "QlmGrp_c169ebe52e9c"};
  EXPECT_EQ(build_account_identity("S-1-5-21-1-2-3-1001"), expected);
  // A lower-case "s" must give the same names, so the spelling of the SID prefix does not matter.
  EXPECT_EQ(build_account_identity("s-1-5-21-1-2-3-1001"), expected);
}

TEST(AccountIdentity, AnyTextGivesWellFormedNames) {
  for (std::string_view sid : {"", "not a sid", "S-1-5-21-4-5-6-1002", "S-1-\xFF"}) {
    AccountIdentity names = build_account_identity(sid);
    EXPECT_EQ(names.offline_name.size(), 19u);
    EXPECT_EQ(names.online_name.size(), 18u);
    EXPECT_EQ(names.group_name.size(), 19u);
    // "QlmOff_" and "QlmGrp_" are 7 characters long, "QlmOn_" is 6.
    std::string suffix = names.offline_name.substr(7);
    EXPECT_EQ(names.online_name.substr(6), suffix);
    EXPECT_EQ(names.group_name.substr(7), suffix);
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(suffix, owner_sid_digest_hex(sid).substr(0, 12));
  }
}

}  // namespace
}  // namespace quillmere::windows
