#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/native_string.h"

namespace quillmere::unicode {
namespace {

template <class Mapping>
std::u16string map_case(std::u16string_view text, Mapping mapping) {
  if (text.empty()) return {};
  std::u16string out(text.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = mapping(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(text.data()),
                             static_cast<int32_t>(text.size()), "", &status);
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

}  // namespace

std::u16string to_lower(std::u16string_view text) {
  // Pure ASCII is the common case for paths and names: map it directly.
  bool ascii = true;
  for (char16_t c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::u16string out(text);
    for (char16_t& c : out)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return out;
  }
  return map_case(text, u_strToLower);
}

std::string to_lower_utf8(std::string_view text) {
  return utf16_to_utf8_lossy(to_lower(utf8_to_utf16(text)));
}

std::u16string to_lower_char(char32_t c) {
  std::u16string one;
  if (c >= 0x10000) {
    one.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    one.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    one.push_back(static_cast<char16_t>(c));
  }
  // A lone character has no casing context, so the root-locale mapping of the
  // one-character text is the context-free full mapping.
  return map_case(one, u_strToLower);
}

std::u16string to_upper(std::u16string_view text) { return map_case(text, u_strToUpper); }

bool is_white_space(char32_t c) {
  // Below U+0080 the property holds for tab through carriage return and the
  // space alone; hosts and keys are ASCII nearly always.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace quillmere::unicode
