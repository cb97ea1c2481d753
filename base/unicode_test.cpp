// Lower case and properties are computed without ICU's locale and property
// code; ICU's own answers are the reference they must equal everywhere.
#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <string>

#include "base/native_string.h"

namespace quillmere::unicode {
namespace {

// ICU's lower case of `text` into `out`, whose buffer the loops below keep
// between their millions of calls.
void icu_lower_into(std::u16string_view text, std::u16string& out) {
  out.resize(text.size() * 3 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(
      reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
      reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), "", &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(length));
}
std::u16string icu_lower(std::u16string_view text) {
  std::u16string out;
  icu_lower_into(text, out);
  return out;
}

// Every code point, surrogates included as unpaired units.
std::u16string units_of(char32_t c) {
  std::u16string units;
  append_utf16(units, c);
  return units;
}

TEST(UnicodeLowerCase, EqualsIcusRootMappingForEveryCodePoint) {
  std::u16string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::u16string one = units_of(c);
    std::u16string expected = icu_lower(one);
    ASSERT_EQ(to_lower(one), expected) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(to_lower_char(c), expected) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(simple_upper(c), static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))))
        << std::hex << static_cast<unsigned>(c);
    all += one;
  }
  // One text of them all: no character's mapping depends on its neighbours
  // except through the sigma context below.
  EXPECT_TRUE(to_lower(all) == icu_lower(all));
}

TEST(UnicodeLowerCase, FinalSigmaAgreesWithIcuBesideEveryCodePoint) {
  // Each code point x stands where the context is decided: as the letter
  // before or after a sigma, or as something to skip between the sigma and
  // a cased letter on either side.
  const std::u16string_view forms[][2] = {
      {u"", u"\u03a3"},       {u"\u0391", u"\u03a3"},       {u"\u0391\u03a3", u""},
      {u"\u03a3", u"\u0391"}, {u"\u0391\u03a3", u"\u0391"}, {u"\u0391\u03a3", u"\u0301"},
      {u"\u0301\u03a3", u""},
  };
  std::u16string text, expected;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::u16string x = units_of(c);
    for (const auto& form : forms) {
      text.assign(form[0]).append(x).append(form[1]);
      icu_lower_into(text, expected);
      ASSERT_EQ(to_lower(text), expected) << std::hex << static_cast<unsigned>(c);
    }
  }
}

// The properties are answered from ranges taken from ICU at build time.
TEST(UnicodeProperties, EqualIcusForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x110001; ++c) {
    auto code = static_cast<UChar32>(c);
    constexpr std::uint32_t kHidden = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK |
                                      U_GC_CN_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
    bool hidden_category = (U_GET_GC_MASK(code) & kHidden) != 0;
    ASSERT_EQ(is_printable(c), c == U' ' || !hidden_category) << std::hex << code;
    ASSERT_EQ(is_grapheme_extend(c), u_hasBinaryProperty(code, UCHAR_GRAPHEME_EXTEND) != 0)
        << std::hex << code;
  }
}

}  // namespace
}  // namespace quillmere::unicode
