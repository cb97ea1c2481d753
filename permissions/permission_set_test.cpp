/*
 * Exercises the text checks, the capability factories, the inserts and subset test of the set, and
 * the codes and display texts of launch errors. Most sets are grown by moving one value through
 * the with_ functions and are then compared with a literal vector, which checks content and order
 * together. Where a test needs a list in an order or with repeats that the inserts would not
 * leave, it writes the vector directly.
 */
#include "permissions/permission_set.h"

#include <gtest/gtest.h>

#include "permissions/error.h"
#include "permissions_testing.h"

namespace quillmere::permissions {
namespace {

using testing::fs;
using testing::net;
using Access = FilesystemAccess;

// White space is judged by decoded character, so the cases spell out UTF-8 bytes: C2 85 is U+0085
// and E3 80 80 is U+3000. One character of another kind makes a text valid, unless a NUL stands
// anywhere in it. The explicit lengths on two of the strings keep their NUL, at which a plain
// literal would end.
TEST(PermissionText, TrimsUnicodeWhiteSpaceAndRefusesNul) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {" \t\n\r\v\f", false},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       false},
      {" a ", true},
      {"\xE2\x80\x8B", true},  // U+200B ZERO WIDTH SPACE is not White_Space
      {std::string("a\0b", 3), false},
      {std::string(" \0", 2), false},
      {"\xFF", true},
      // Stray bytes are not the white space their values would name.
      {"\x85", true},
      {" \xA0 ", true},
      {"\xC0\xA0", true},      // overlong U+0020
      {"\xE2\x80", true},      // truncated U+2000
      {"\xC2\xA0\xC2", true},  // U+00A0 then a lone lead byte
  };
  // PrintToString quotes and escapes the text, so a NUL or control byte can be read in the failure
  // message.
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_text(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// Length and alphabet are tested apart: 63 and 65 digits fail on length alone, while 63 digits and
// a g have the right length but a letter past f. Upper-case digits are refused, not folded.
TEST(PermissionText, DigestIsExactlySixtyFourLowerCaseHexDigits) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(is_valid_digest(digest));
  EXPECT_TRUE(is_valid_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_valid_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_valid_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_digest(std::string(63, 'a') + "g"));
}

TEST(PermissionCapability, RefusesEmptyAndNulTexts) {
  EXPECT_EQ(FilesystemCapability::make(Access::Read, "  ").error().display(),
            "invalid capability: filesystem path must be non-empty and NUL-free");
  // The length of 2 keeps the NUL in the text. Without it the endpoint would be "a", which is
  // valid, so the NUL alone causes the error.
  EXPECT_EQ(NetworkCapability::make(std::string("a\0", 2)).error().display(),
            "invalid capability: network endpoint must be non-empty and NUL-free");
  // White space is disregarded only for the check; the stored path keeps its outer spaces.
  EXPECT_EQ(FilesystemCapability::make(Access::Write, " C:\\w ")->path, " C:\\w ");
}

TEST(PermissionSet, InsertsKeepListsSortedAndFreeOfDuplicates) {
  PermissionSet set;
  // b arrives before a, so an insert must also go in front of what is held, and the repeated
  // marker must be dropped.
  for (const char* endpoint : {"b", "a", "c", "network://enabled", "network://enabled"})
    set = PermissionSet::with_network(std::move(set), net(endpoint));
  EXPECT_EQ(set.network, (std::vector{net("a"), net("b"), net("c"), net("network://enabled")}));

  // Deny goes in first yet ends last, because the operation is compared before the path. Within
  // Read, W (0x57) comes before w (0x77), and C:\w before the longer C:\w\x. The second Read of
  // C:\w is dropped, so six inserts leave five entries.
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Deny, "C:\\a"));
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Write, "C:\\w"));
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Read, "C:\\w"));
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Read, "C:\\W"));
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Read, "C:\\w"));
  set = PermissionSet::with_filesystem(std::move(set), fs(Access::Read, "C:\\w\\x"));
  EXPECT_EQ(set.filesystem, (std::vector{fs(Access::Read, "C:\\W"), fs(Access::Read, "C:\\w"),
                                         fs(Access::Read, "C:\\w\\x"), fs(Access::Write, "C:\\w"),
                                         fs(Access::Deny, "C:\\a")}));

  set = PermissionSet::with_child_process(std::move(set), {"tool.exe"});
  set = PermissionSet::with_child_process(std::move(set), {"tool.exe"});
  EXPECT_EQ(set.child_processes.size(), 1u);
}

TEST(PermissionSet, InsertSortsAListKeptAsRead) {
  PermissionSet read;  // as a store file may hold it
  // Out of order and with c held twice, a state the inserts alone would not produce.
  read.network = {net("c"), net("a"), net("c")};
  // a is held already, so the insert returns before it looks at the order and the list stays c, a,
  // c.
  read = PermissionSet::with_network(std::move(read), net("a"));
  EXPECT_EQ(read.network, (std::vector{net("c"), net("a"), net("c")}));
  // b is new and the list is unsorted, so b is appended and the whole list sorted. Only the new
  // entry is checked for a duplicate, which is why both c entries remain.
  read = PermissionSet::with_network(std::move(read), net("b"));
  EXPECT_EQ(read.network, (std::vector{net("a"), net("b"), net("c"), net("c")}));
}

TEST(PermissionSet, OrdersBytesUnsignedWithPrefixesFirst) {
  PermissionSet set;
  // The last letter here begins with byte 0xC3. Compared as signed char it would be negative and
  // come before B (0x42); std::string compares bytes as unsigned, so it comes last.
  for (const char* endpoint : {"\xC3\xA9", "ab", "a", "B"})
    set = PermissionSet::with_network(std::move(set), net(endpoint));
  EXPECT_EQ(set.network, (std::vector{net("B"), net("a"), net("ab"), net("\xC3\xA9")}));
}

TEST(PermissionSet, SubsetTest) {
  PermissionSet full;
  full = PermissionSet::with_filesystem(std::move(full), fs(Access::Read, "C:\\w"));
  full = PermissionSet::with_network(std::move(full), net("example.com"));
  // This set and the next two each hold one entry that full lacks: a child program, a path that
  // differs only in case, and the same path under Write. Entries match by plain equality, so Read
  // and Write on one path do not imply each other.
  PermissionSet program;
  program.child_processes.push_back({"tool.exe"});
  PermissionSet other_case;
  other_case.filesystem.push_back(fs(Access::Read, "C:\\W"));
  PermissionSet other_access;
  other_access.filesystem.push_back(fs(Access::Write, "C:\\w"));
  // Order does not matter, for lists kept as a store file holds them.
  PermissionSet unsorted;
  unsorted.network = {net("b"), net("a")};
  PermissionSet reversed;
  reversed.network = {net("a"), net("b"), net("c")};

  EXPECT_TRUE(PermissionSet{}.is_subset_of(full));
  // An empty list passes without a search, so an empty set is a subset of any set, another empty
  // one included.
  EXPECT_TRUE(PermissionSet{}.is_subset_of(PermissionSet{}));
  EXPECT_TRUE(full.is_subset_of(full));
  EXPECT_FALSE(program.is_subset_of(full));
  EXPECT_FALSE(full.is_subset_of(PermissionSet{}));
  EXPECT_FALSE(other_case.is_subset_of(full));
  EXPECT_FALSE(full.is_subset_of(other_case));
  EXPECT_FALSE(other_access.is_subset_of(full));
  EXPECT_TRUE(unsorted.is_subset_of(reversed));
  // The reverse of the line above fails because c has no equal in the smaller list.
  EXPECT_FALSE(reversed.is_subset_of(unsorted));
}

// Codes 0 to 7 belong to model errors wrapped by invalid_request, whose own text follows the
// prefix "invalid permission request: ". Codes 8 to 14 are errors of the launch adapter itself.
// The table fixes number and wording together, so a change to either shows up here.
TEST(PermissionErrors, DisplayTextsAndCodes) {
  struct Case {
    LaunchAdapterError error;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {LaunchAdapterError::invalid_request(
           PermissionModelError::invalid_capability(std::string(kInvalidProgram))),
       0, "invalid permission request: invalid capability: program must be non-empty and NUL-free"},
      {LaunchAdapterError::invalid_request(PermissionModelError::invalid_text("tool id")), 1,
       "invalid permission request: invalid tool id"},
      {LaunchAdapterError::invalid_request(PermissionModelError::invalid_digest("config digest")),
       2, "invalid permission request: invalid config digest"},
      {LaunchAdapterError::invalid_request(PermissionModelError::invalid_grant_id()), 3,
       "invalid permission request: invalid grant id"},
      {LaunchAdapterError::invalid_request(PermissionModelError::invalid_scope("Session")), 4,
       "invalid permission request: invalid permission scope: Session"},
      {LaunchAdapterError::invalid_request(PermissionModelError::grant_exceeds_request()), 5,
       "invalid permission request: permission grant exceeds the request"},
      {LaunchAdapterError::invalid_request(PermissionModelError::invalid_expiration()), 6,
       "invalid permission request: grant expiration must be a non-zero Unix timestamp"},
      {LaunchAdapterError::invalid_request(PermissionModelError::invalid_approval_timeout()), 7,
       "invalid permission request: approval timeout must be greater than zero"},
      {LaunchAdapterError::grant_mismatch(), 8,
       "permission grant does not match the preflight request"},
      {LaunchAdapterError::grant_expired(), 9, "permission grant has expired"},
      {LaunchAdapterError::approval_timed_out(), 10, "permission approval timed out"},
      {LaunchAdapterError::unsupported_mode(config::PermissionMode::PreflightAndOnDemand), 11,
       "permission mode PreflightAndOnDemand is not supported by this launch adapter"},
      {LaunchAdapterError::partial_grant(), 12,
       "partial permission grants are not supported for this launch"},
      {LaunchAdapterError::unsafe_lowering(std::string(kUnrestrictedNeedsFullGrant)), 13,
       "approved permission subset cannot be lowered safely: unrestricted filesystem access "
       "requires an explicit "
       "full grant"},
      {LaunchAdapterError::unsupported_platform(), 14,
       "unsupported platform: unsupported host platform"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

}  // namespace
}  // namespace quillmere::permissions
