// The answers of unicode.h that ICU gives on Linux, from the tables the
// build generates: what a build without ICU (Windows) answers with, and
// what the tests hold against ICU for every code point.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::unicode::tables {

// Full default upper case in the root locale, which needs no context.
std::u16string to_upper(std::u16string_view text);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);

}  // namespace quillmere::unicode::tables
