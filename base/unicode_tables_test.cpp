// The tables a build without ICU answers from must give ICU's own answers:
// every code point is held against ICU here, where both are at hand.
#include "base/unicode_tables.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>

#include "base/native_string.h"
#include "base/unicode.h"

namespace quillmere::unicode {
namespace {

TEST(UnicodeTables, PropertiesAgreeWithIcuForEveryCodePoint) {
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF && differences < 10; ++c) {
    auto type = u_charType(static_cast<UChar32>(c));
    bool numeric =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    bool same = tables::is_white_space(c) == (u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) &&
                tables::is_alphabetic(c) == (u_isUAlphabetic(static_cast<UChar32>(c)) != 0) &&
                tables::is_numeric(c) == numeric;
    if (!same) {
      ++differences;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(UnicodeTables, UpperCaseAgreesWithIcuForEveryCodePoint) {
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF && differences < 10; ++c) {
    // A lone surrogate stays itself, as ICU leaves it.
    std::u16string text;
    append_utf16(text, c);
    if (tables::to_upper(text) != to_upper(text)) {
      ++differences;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(UnicodeTables, UpperCaseOfTextsAgreesWithIcu) {
  const std::u16string texts[] = {
      u"", u"Straße ﬃ ŉ", u"ΐ ᾀ ΰ ΟΔΟΣ οδος", u"i ı İ ǅ", u"\U00010428\U00010429 \xD800 x \xDC00",
  };
  for (const std::u16string& text : texts) {
    EXPECT_EQ(tables::to_upper(text), to_upper(text)) << utf16_to_utf8_lossy(text);
  }
}

}  // namespace
}  // namespace quillmere::unicode
