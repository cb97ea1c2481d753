// The pieces under the descriptor checks: the bounded walk over the entries
// of a DACL and the texts read from Windows' local blocks.
#include "windows/contract/protected_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/memory.h"
#include "win32/security.h"
#include "windows/contract/wide_string.h"

namespace quillmere::windows {
namespace {

using namespace std::string_view_literals;

using Bytes = std::vector<std::uint8_t>;

// An ACL of the given entries, its size and count set from them.
Bytes acl_of(const std::vector<Bytes>& entries) {
  Bytes acl = {2, 0, 0, 0, 0, 0, 0, 0};
  for (const Bytes& entry : entries) acl.insert(acl.end(), entry.begin(), entry.end());
  acl[2] = static_cast<std::uint8_t>(acl.size());
  acl[3] = static_cast<std::uint8_t>(acl.size() >> 8);
  acl[4] = static_cast<std::uint8_t>(entries.size());
  return acl;
}

// An entry of the given type, flags and mask for `sid`, padded to `size`
// (its AceSize field says `size` whatever the bytes hold).
Bytes entry(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const Bytes& sid,
            std::size_t size = 0) {
  Bytes ace = {type, flags, 0, 0};
  for (int shift = 0; shift < 32; shift += 8)
    ace.push_back(static_cast<std::uint8_t>(mask >> shift));
  ace.insert(ace.end(), sid.begin(), sid.end());
  if (size == 0) size = ace.size();
  ace.resize(size, 0);
  ace[2] = static_cast<std::uint8_t>(size);
  ace[3] = static_cast<std::uint8_t>(size >> 8);
  return ace;
}

const Bytes kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
const Bytes kNullAuthority = {1, 0, 0, 0, 0, 0, 0, 5};        // S-1-5
Bytes with_count(Bytes sid, std::uint8_t count) {
  sid[1] = count;
  return sid;
}

TEST(ReadAllowedEntriesTest, ReadsWellFormedEntries) {
  Bytes acl = acl_of({entry(0, 0x03, 0x1F01FF, kSystem), entry(0, 0, 0x120089, kNullAuthority)});
  ASSERT_TRUE(win32::IsValidAcl(acl));
  auto entries = read_allowed_entries(acl);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries,
            (std::vector<ProtectedAceEntry>{{"S-1-5-18", 0x03, 0x1F01FF}, {"S-1-5", 0, 0x120089}}));
  EXPECT_EQ(read_allowed_entries(acl_of({})), std::vector<ProtectedAceEntry>{});
}

// Each entry here passes the layer's own ACL walk (sizes inside the ACL)
// and must still be refused before its SID is read.
TEST(ReadAllowedEntriesTest, RefusesMalformedEntries) {
  struct Case {
    const char* what;
    Bytes acl;
  } cases[] = {
      // 17 bytes: the next entry starts at an odd address.
      {"unaligned", acl_of({entry(0, 0, 1, kNullAuthority, 17), entry(0, 0, 1, kNullAuthority)})},
      {"SID past its entry", acl_of({entry(0, 0, 1, with_count(kSystem, 15))})},
      {"denied entry", acl_of({entry(1, 0, 1, kSystem)})},
      {"object entry type", acl_of({entry(5, 0, 1, kSystem)})},
      {"shorter than a mask and SID start", acl_of({entry(0, 0, 1, {}, 8)})},
      {"invalid SID revision", acl_of({entry(0, 0, 1, Bytes{2, 0, 0, 0, 0, 0, 0, 5})})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_allowed_entries(c.acl), std::nullopt) << c.what;
  }
  // A size running past the end of the ACL never reaches the entries.
  Bytes past_end = acl_of({entry(0, 0, 1, kSystem)});
  past_end[8 + 2] = 40;
  EXPECT_EQ(read_allowed_entries(past_end), std::nullopt);
  // Nor does a header that claims more bytes than were given.
  Bytes short_view = acl_of({entry(0, 0, 1, kSystem)});
  EXPECT_EQ(read_allowed_entries(win32::SecurityView(short_view).first(16)), std::nullopt);
}

// A local block holding `units`, of `bytes` bytes (0: exactly the units).
char16_t* block_of(std::u16string_view units, std::size_t bytes = 0) {
  if (bytes == 0) bytes = units.size() * 2;
  auto block = win32::LocalAlloc(LPTR, bytes);
  EXPECT_TRUE(block);
  std::memcpy(*block, units.data(), std::min(bytes, units.size() * 2));
  return static_cast<char16_t*>(*block);
}

bool freed(void* block) { return win32::LocalSize(block).error() == ERROR_INVALID_HANDLE; }

TEST(LocalWideStringTest, TakesOnlyWholeTextsAndAlwaysFrees) {
  std::u16string at_limit(271, u'a');
  at_limit.push_back(u'\0');  // 544 bytes
  std::u16string over_limit(272, u'a');
  over_limit.push_back(u'\0');  // 546 bytes
  struct Case {
    const char* what;
    char16_t* block;
    std::optional<std::string> text;
  } cases[] = {
      {"a SID text", block_of(u"S-1-5-18\0"sv), "S-1-5-18"},
      {"text after the first NUL is ignored", block_of(u"ab\0cd\0"sv), "ab"},
      {"a NUL at once", block_of(u"\0"sv), ""},
      {"544 bytes", block_of(at_limit), std::string(271, 'a')},
      {"546 bytes", block_of(over_limit), std::nullopt},
      {"size 0", block_of(u""sv, 0), std::nullopt},
      {"odd size", block_of(u"ab\0"sv, 7), std::nullopt},
      {"no NUL", block_of(u"S-1-5-18"sv), std::nullopt},
      {"a lone surrogate", block_of(u"a\xD800\0"sv), std::nullopt},
      {"a pair", block_of(u"\xD83D\xDE00\0"sv), "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.block, nullptr);
    EXPECT_EQ(local_wide_string_to_string(c.block), c.text) << c.what;
    EXPECT_TRUE(freed(c.block)) << c.what;
  }
  EXPECT_EQ(local_wide_string_to_string(nullptr), std::nullopt);
}

TEST(LocalWideStringTest, BufferOfAReportedLength) {
  char16_t* sddl = block_of(u"O:SYD:P\0"sv);
  EXPECT_EQ(local_wide_buffer_to_string(sddl, 8), "O:SYD:P");  // the NUL dropped
  EXPECT_EQ(local_wide_buffer_to_string(sddl, 7), "O:SYD:P");
  EXPECT_EQ(local_wide_buffer_to_string(sddl, 9), std::nullopt);  // more than the block
  EXPECT_EQ(local_wide_buffer_to_string(sddl, 0), std::nullopt);
  EXPECT_FALSE(freed(sddl));
  (void)win32::LocalFree(sddl);
  char16_t* two_nuls = block_of(u"ab\0\0"sv);
  EXPECT_EQ(local_wide_buffer_to_string(two_nuls, 4), std::string("ab\0", 3));
  (void)win32::LocalFree(two_nuls);
  char16_t* lone = block_of(u"a\xDC00"sv);
  EXPECT_EQ(local_wide_buffer_to_string(lone, 2), "a\xEF\xBF\xBD");
  (void)win32::LocalFree(lone);
  char16_t* odd = block_of(u"ab"sv, 3);
  EXPECT_EQ(local_wide_buffer_to_string(odd, 1), std::nullopt);
  (void)win32::LocalFree(odd);
  EXPECT_EQ(local_wide_buffer_to_string(nullptr, 4), std::nullopt);
}

TEST(LocalWideStringTest, SidToStringRefusesABadBlock) {
  win32::SecurityBuffer sid(kSystem.begin(), kSystem.end());
  EXPECT_EQ(sid_to_string(sid), "S-1-5-18");
  for (auto fault : {win32::testing::LocalStringFault::OddSize,
                     win32::testing::LocalStringFault::NoTerminator}) {
    win32::testing::corrupt_next_local_string(fault);
    EXPECT_EQ(sid_to_string(sid), std::nullopt);
  }
  EXPECT_EQ(sid_to_string(win32::SecurityBuffer{1, 0}), std::nullopt);
}

}  // namespace
}  // namespace quillmere::windows
