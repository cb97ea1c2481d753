#include "base/unicode.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/native_string.h"
#include "base/unicode_tables.h"

namespace quillmere::unicode {
namespace {

struct CodePointRange {
  char32_t first, last;
};
struct CodePointPair {
  char32_t from, to;
};
struct CodePointExpansion {
  char32_t from;
  char32_t to[3];  // unused places 0
};

// Cased, case-ignorable, grapheme-extend and the general categories that
// is_printable refuses, as sorted ranges, and the simple lower and upper
// case of every character that has another, generated from ICU at build
// time: answered from them, the native programs link none of ICU's code.
// White space, alphabetic, numeric and the full upper case too, which only
// a build without ICU answers from (unicode_tables.cpp).
#include "base/unicode_ranges.inc"

char32_t mapped(std::span<const CodePointPair> pairs, char32_t c) {
  auto found = std::lower_bound(pairs.begin(), pairs.end(), c,
                                [](const CodePointPair& p, char32_t x) { return p.from < x; });
  return found != pairs.end() && found->from == c ? found->to : c;
}

bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  auto after = std::lower_bound(ranges.begin(), ranges.end(), c,
                                [](const CodePointRange& r, char32_t x) { return r.last < x; });
  return after != ranges.end() && after->first <= c;
}

// The code point that ends just before text[i], moving i to its start.
char32_t previous_code_point(std::u16string_view text, std::size_t& i) {
  char32_t c = text[--i];
  if (c >= 0xDC00 && c <= 0xDFFF && i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF) {
    c = 0x10000 + ((text[--i] - 0xD800) << 10) + (c - 0xDC00);
  }
  return c;
}

// The root locale's full lower case of one character out of context. Of the
// special full mappings only capital I with dot above is unconditional and
// language-independent; every other character takes its simple mapping.
// This keeps ICU's locale-aware string calls, and the locale machinery they
// bring into a program image, out of the native programs.
void append_lower(std::u16string& out, char32_t c) {
  if (c == 0x130) {
    out.append(u"i\u0307");
    return;
  }
  append_utf16(out, mapped(kSimpleLower, c));
}

// The final-sigma context, one way from a capital sigma: whether the first
// character that is not case-ignorable is a cased letter.
bool cased_letter_beside(std::u16string_view text, std::size_t i, bool forward) {
  while (forward ? i < text.size() : i > 0) {
    char32_t c = forward ? next_code_point(text, i) : previous_code_point(text, i);
    if (!in_ranges(kCaseIgnorable, c)) return in_ranges(kCased, c);
  }
  return false;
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
  std::u16string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    if (c == 0x3A3) {
      bool final = !cased_letter_beside(text, i, true) && cased_letter_beside(text, start, false);
      out.push_back(final ? u'\u03C2' : u'\u03C3');
    } else {
      append_lower(out, c);
    }
  }
  return out;
}

std::string to_lower_utf8(std::string_view text) {
  return utf16_to_utf8_lossy(to_lower(utf8_to_utf16(text)));
}

std::u16string to_lower_char(char32_t c) {
  // A lone character has no casing context: a capital sigma is not final.
  std::u16string out;
  append_lower(out, c);
  return out;
}

char32_t simple_upper(char32_t c) { return mapped(kSimpleUpper, c); }

std::u16string upcase_units(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& unit : out) {
    if (unit < 0x80) {
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    const char32_t upper = simple_upper(unit);
    if (upper < 0x10000) unit = static_cast<char16_t>(upper);
  }
  return out;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_grapheme_extend(char32_t c) { return in_ranges(kGraphemeExtend, c); }

bool is_printable(char32_t c) {
  // Beyond U+10FFFF nothing is assigned.
  return c == U' ' || (c <= 0x10FFFF && !in_ranges(kUnprintableCategory, c));
}

std::u16string tables::to_upper(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    auto found =
        std::lower_bound(std::begin(kFullUpper), std::end(kFullUpper), c,
                         [](const CodePointExpansion& e, char32_t x) { return e.from < x; });
    if (found != std::end(kFullUpper) && found->from == c) {
      for (char32_t to : found->to)
        if (to != 0) append_utf16(out, to);
    } else {
      append_utf16(out, mapped(kSimpleUpper, c));
    }
  }
  return out;
}

bool tables::is_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool tables::is_alphabetic(char32_t c) { return in_ranges(kAlphabetic, c); }
bool tables::is_numeric(char32_t c) { return in_ranges(kNumeric, c); }

}  // namespace quillmere::unicode
