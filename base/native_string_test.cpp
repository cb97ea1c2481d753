/*
 * Checks the text conversions against small tables of literal inputs and expected results, then
 * the Unicode case and property lookups and the quoting used in messages. The conversion tests
 * concentrate on unpaired surrogates, the borders between encoded lengths and malformed bytes.
 * Each test builds its own values, so none depends on another or on order.
 */
#include "base/native_string.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/unicode.h"
#include "base/unicode_tables.h"

namespace quillmere {
namespace {

TEST(NativeString, RoundTripsUtf16WithUnpairedSurrogates) {
  const std::u16string cases[] = {
      u"",
      u"C:\\Users\\a",
      u"\u00e9\u4e2d",
      u"\U0001F600",
      std::u16string(1, char16_t(0xD800)),                 // lone high
      std::u16string(1, char16_t(0xDC00)) + u"x",          // lone low
      std::u16string{char16_t(0xDC00), char16_t(0xD800)},  // reversed pair
  };
  // The length is counted from the stored bytes, so it is held against the original units. Reading
  // the stored form back must give an equal value, which also shows that from_wtf8 leaves unpaired
  // and reversed surrogates unjoined.
  for (const auto& units : cases) {
    NativeString text = NativeString::from_utf16(units);
    EXPECT_EQ(text.to_utf16(), units);
    EXPECT_EQ(text.utf16_length(), units.size());
    EXPECT_EQ(NativeString::from_wtf8(text.wtf8()), text);
  }
}

// The step from one unit to two lies between 0xFFFF and 0x10000, which becomes D800 DC00.
TEST(Utf16, AppendsOneUnitOrAPairAtTheEdges) {
  struct Case {
    char32_t code_point;
    std::u16string_view units;
  } cases[] = {
      {U'a', u"a"},
      {0xD7FF, u"\uD7FF"},
      {0xDBFF, u"\xDBFF"},  // a surrogate stays one unit
      {0xDC00, u"\xDC00"},
      {0xFFFF, u"\uFFFF"},
      {0x10000, u"\U00010000"},
      {0x1F600, u"\U0001F600"},
      {0x10FFFF, u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    std::u16string out = u"x";  // appended to, not replaced
    append_utf16(out, c.code_point);
    EXPECT_EQ(out, u"x" + std::u16string(c.units)) << std::hex << unsigned(c.code_point);
  }
}

TEST(NativeString, DisplayShowsUnpairedSurrogateAsReplacement) {
  NativeString text = NativeString::from_utf16(std::u16string{u'a', char16_t(0xD83D), u'b'});
  EXPECT_FALSE(text.is_unicode());
  // The literal is split because a hex escape takes every hex digit after it, and 'b' is one.
  EXPECT_EQ(text.display(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text.to_utf8(), std::nullopt);
  EXPECT_EQ(NativeString("a\xC3\xA9").to_utf8(), "a\xC3\xA9");
}

TEST(NativeString, Wtf8JoinsSurrogatePairsAndRefusesMalformedBytes) {
  // U+1F600 written as two three-byte surrogates becomes its four-byte form.
  auto joined = NativeString::from_wtf8("\xED\xA0\xBD\xED\xB8\x80");
  // An assertion that stops the test, since the lines below dereference the result.
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->wtf8(), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(joined->is_unicode());
  // In order: an overlong zero, a byte that can't lead, a sequence cut short, and 0x110000, one
  // past the last code point.
  for (std::string_view bad : {"\xC0\x80", "\xFF", "\xE0\x80", "\xF4\x90\x80\x80"})
    EXPECT_EQ(NativeString::from_wtf8(bad), std::nullopt) << bad;
}

// Lowering may lengthen text, and sigma depends on its neighbours: at the end of a word it takes
// the final form U+03C2, at the start U+03C3. to_lower_char sees no neighbours and gives U+03C3.
TEST(Unicode, LowerCaseIsFullAndContextual) {
  EXPECT_EQ(unicode::to_lower(u"\u0130"), u"i\u0307");             // capital I with dot above
  EXPECT_EQ(unicode::to_lower(u"\u0391\u03a3"), u"\u03b1\u03c2");  // final sigma
  EXPECT_EQ(unicode::to_lower(u"\u03a3\u0391"), u"\u03c3\u03b1");
  EXPECT_EQ(unicode::to_lower_char(U'\u03a3'), u"\u03c3");
  EXPECT_EQ(unicode::to_lower(u"ABC"), u"abc");
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(unicode::is_white_space(U'\u3000'));
  EXPECT_FALSE(unicode::is_white_space(U'x'));
  // ASCII is answered without the tables, and must agree with them (which
  // unicode_tables_test holds against ICU).
  for (char32_t c = 0; c < 0x80; ++c)
    EXPECT_EQ(unicode::is_white_space(c), unicode::tables::is_white_space(c)) << unsigned{c};
  EXPECT_TRUE(unicode::is_alphabetic(U'\u00e9'));
  EXPECT_TRUE(unicode::is_numeric(U'\u0661'));  // Arabic-Indic digit one (Nd)
  EXPECT_TRUE(unicode::is_numeric(U'\u2160'));  // Roman numeral one (Nl)
  EXPECT_TRUE(unicode::is_numeric(U'\u00bd'));  // vulgar fraction (No)
  EXPECT_TRUE(unicode::is_grapheme_extend(U'\u0301'));
}

// Hex escapes are lower case without padding. Combining marks and the no-break space are escaped,
// while other printable non-ASCII text stays as it is. The control-character case passes its
// length of 4 because a view made from the bare literal would end at the NUL.
TEST(Quoted, EscapesAsMessagesShowThem) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"dev team", "\"dev team\""},
      {"", "\"\""},
      {"C:\\w", "\"C:\\\\w\""},
      {"a\"b'c", "\"a\\\"b'c\""},
      {std::string_view("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},                        // combining acute accent
      {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},  // printable non-ASCII
      {"\xC2\xA0", "\"\\u{a0}\""},                           // no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quillmere
