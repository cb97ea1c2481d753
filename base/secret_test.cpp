#include "base/secret.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quillmere {
namespace {

TEST(Secret, NeverGrowsAndIsWipedOnRelease) {
  testing::reset_secret_audit();
  const std::size_t live = testing::secret_audit().live;
  {
    SecretText text(6);
    EXPECT_TRUE(text.append("Q#k7"));
    EXPECT_FALSE(text.append("abc"));  // would not fit: nothing appended
    EXPECT_EQ(text.view(), "Q#k7");
    const char* before = text.data();
    EXPECT_TRUE(text.push_back('A'));
    EXPECT_TRUE(text.terminate());
    EXPECT_EQ(text.data()[5], '\0');
    EXPECT_EQ(text.data(), before);
    EXPECT_TRUE(text.writable(2).empty());
    EXPECT_EQ(text.writable(1).size(), 1u);
    EXPECT_FALSE(text.terminate());

    SecretText moved = std::move(text);
    EXPECT_EQ(text.capacity(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.view().substr(0, 5), "Q#k7A");
    moved = SecretText(3);  // the old buffer goes, wiped
    EXPECT_EQ(testing::secret_audit().live, live + 1);
  }
  testing::SecretAudit audit = testing::secret_audit();
  EXPECT_EQ(audit.live, live);
  EXPECT_EQ(audit.released, 2u);
  EXPECT_EQ(audit.released_unwiped, 0u);
}

TEST(Secret, ConvertsToUtf16InPlace) {
  struct Case {
    std::string_view utf8;
    std::u16string_view utf16;  // empty with ok false: refused
    bool ok;
  };
  const Case cases[] = {
      {"Q#k7AB", u"Q#k7AB", true},
      {"", u"", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600", true},
      {"a\xc3", u"", false},         // cut short
      {"\xed\xa0\x80", u"", false},  // a surrogate
      {"\xc0\xaf", u"", false},      // overlong
  };
  testing::reset_secret_audit();
  for (const Case& c : cases) {
    std::optional<SecretUtf16> wide = to_secret_utf16(c.utf8);
    ASSERT_EQ(wide.has_value(), c.ok) << c.utf8;
    if (!wide) continue;
    EXPECT_EQ(wide->view(), c.utf16);
    EXPECT_EQ(wide->data()[wide->size()], u'\0');
  }
  EXPECT_EQ(testing::secret_audit().released, std::size(cases));
  EXPECT_EQ(testing::secret_audit().released_unwiped, 0u);
}

}  // namespace
}  // namespace quillmere
