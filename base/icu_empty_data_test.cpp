// Linked as the native programs are (ICU's code from its static archive and
// the empty data package, where the system has the archive): the case
// mappings and properties they use must come out whole, since a lookup that
// needed the missing data would only fail quietly and leave text unmapped.
// On Windows, which has no ICU, the programs answer from the generated
// tables alone, and the same answers are asked of them.
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

#ifdef QUILLMERE_ICU_EMPTY_DATA
#include <unicode/uchar.h>
#endif

namespace quillmere::unicode {
namespace {

TEST(IcuEmptyData, CaseMappingsNeedNoData) {
  struct Case {
    std::u16string text, lower, upper;
  };
  const Case cases[] = {
      // Final sigma by context, one letter to two, and a title-case digraph.
      {u"ΟΔΟΣ ΟΔΟΣ", u"οδος οδος", u"ΟΔΟΣ ΟΔΟΣ"},
      {u"Straße", u"straße", u"STRASSE"},
      {u"İ", u"i\u0307", u"İ"},
      {u"ǅ", u"ǆ", u"Ǆ"},
      {u"Ｚ\U00010400", u"ｚ\U00010428", u"Ｚ\U00010400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower);
    EXPECT_EQ(to_upper(c.text), c.upper);
  }
  EXPECT_EQ(to_lower_char(U'\u1E9E'), u"ß");
}

TEST(IcuEmptyData, PropertiesNeedNoData) {
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_TRUE(is_alphabetic(U'\u05D0'));
  EXPECT_FALSE(is_alphabetic(U'\u0660'));
  for (char32_t numeric : {U'\u0660', U'\u2167', U'\u00BD'}) EXPECT_TRUE(is_numeric(numeric));
  EXPECT_TRUE(is_grapheme_extend(U'\u0301'));
  EXPECT_FALSE(is_grapheme_extend(U'A'));
  for (char32_t hidden : {U'\u00A0', U'\u0378', U'\uE000', U'\u2028'}) {
    EXPECT_FALSE(is_printable(hidden)) << static_cast<unsigned>(hidden);
  }
  EXPECT_TRUE(is_printable(U'\u4E00'));
}

#ifdef QUILLMERE_ICU_EMPTY_DATA
// The expectations above hold for the programs only if this image really
// lacks the data: character names live in it.
TEST(IcuEmptyData, DataItemsAreAbsent) {
  char name[64];
  UErrorCode status = U_ZERO_ERROR;
  u_charName(U'A', U_UNICODE_CHAR_NAME, name, sizeof name, &status);
  EXPECT_TRUE(U_FAILURE(status));
}
#endif

}  // namespace
}  // namespace quillmere::unicode
