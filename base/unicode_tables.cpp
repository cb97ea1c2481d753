// unicode.h's queries from the generated tables, for a build without ICU
// (Windows); unicode_icu.cpp answers them from ICU where the build has it.
#include "base/unicode_tables.h"
#include "base/unicode.h"

namespace quillmere::unicode {

std::u16string to_upper(std::u16string_view text) { return tables::to_upper(text); }
bool detail::is_white_space_beyond_ascii(char32_t c) { return tables::is_white_space(c); }
bool is_alphabetic(char32_t c) { return tables::is_alphabetic(c); }
bool is_numeric(char32_t c) { return tables::is_numeric(c); }

}  // namespace quillmere::unicode
