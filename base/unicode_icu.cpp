// The queries that ICU answers where the build has it (Linux): its
// locale-aware upper case and its property lookups. unicode_tables.cpp
// answers the same from the generated tables where it has not.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/unicode.h"

namespace quillmere::unicode {

std::u16string to_upper(std::u16string_view text) {
  if (text.empty()) return {};
  // Room for a few expansions first; when that falls short, ICU gives the
  // length it needs for the second try.
  std::u16string out(text.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        u_strToUpper(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::u16string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::u16string(text);
}

bool detail::is_white_space_beyond_ascii(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace quillmere::unicode
