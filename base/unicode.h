// Unicode case mapping and character properties, from ICU (one Unicode
// version for all three deliverables): the mappings and properties the
// native programs use from tables that the build takes from ICU.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::unicode {

// Full default lower case of a whole valid-Unicode text in the root locale:
// final sigma by context, capital I with dot above to i + U+0307.
std::u16string to_lower(std::u16string_view text);
std::string to_lower_utf8(std::string_view text);
// The context-free full lower-case mapping of one character (may be several).
std::u16string to_lower_char(char32_t c);
// The simple (one-to-one) upper case of one character.
char32_t simple_upper(char32_t c);
// The name comparison of NTFS (its upper-case table): each UTF-16 unit by
// its simple upper case; a surrogate, paired or not, stays as it is.
std::u16string upcase_units(std::u16string_view text);
// Full default upper case of a whole valid-Unicode text.
std::u16string to_upper(std::u16string_view text);

namespace detail {
bool is_white_space_beyond_ascii(char32_t c);
}
// Below U+0080 the property holds for tab through carriage return and the
// space alone; hosts and keys are ASCII nearly always, and are answered here
// with no call.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return detail::is_white_space_beyond_ascii(c);
}
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_grapheme_extend(char32_t c);
// Printable as a message shows it: not a control, format, surrogate,
// private-use, unassigned, line or paragraph separator, and no space
// separator other than U+0020.
bool is_printable(char32_t c);

}  // namespace quillmere::unicode
