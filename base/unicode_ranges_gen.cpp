// Writes the character properties and case mappings that base/unicode.cpp
// answers from, taken at build time from the ICU the build links: the native
// programs then need none of ICU's code (its property code alone brings the
// normalizer and bidi data) and keep the Unicode version of the other
// deliverables. A Windows build, which has no ICU, runs this on the build
// host and answers every query from these tables.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool is_unprintable_category(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

template <class Holds>
void write_ranges(std::FILE* out, const char* name, Holds holds) {
  std::fprintf(out, "inline constexpr CodePointRange %s[] = {\n", name);
  UChar32 first = -1;
  for (UChar32 c = 0; c <= 0x110000; ++c) {
    bool in = c <= 0x10FFFF && holds(c);
    if (in && first < 0) first = c;
    if (!in && first >= 0) {
      std::fprintf(out, "    {0x%X, 0x%X},\n", static_cast<unsigned>(first),
                   static_cast<unsigned>(c - 1));
      first = -1;
    }
  }
  std::fprintf(out, "};\n");
}

// Every character whose simple case mapping is another, with that mapping.
void write_pairs(std::FILE* out, const char* name, UChar32 (*mapping)(UChar32)) {
  std::fprintf(out, "inline constexpr CodePointPair %s[] = {\n", name);
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    UChar32 mapped = mapping(c);
    if (mapped != c) {
      std::fprintf(out, "    {0x%X, 0x%X},\n", static_cast<unsigned>(c),
                   static_cast<unsigned>(mapped));
    }
  }
  std::fprintf(out, "};\n");
}

// Every character whose full upper case (root locale, which has no context
// for upper case) is not its simple one, with up to three code points.
void write_full_upper(std::FILE* out, const char* name) {
  std::fprintf(out, "inline constexpr CodePointExpansion %s[] = {\n", name);
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar text[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(text, length, c);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t upper_length = u_strToUpper(upper, 8, text, length, "", &status);
    if (U_FAILURE(status)) std::abort();
    UChar32 points[8];
    int count = 0;
    for (int32_t i = 0; i < upper_length;) {
      UChar32 point;
      U16_NEXT(upper, i, upper_length, point);
      points[count++] = point;
    }
    if (count == 1 && points[0] == u_toupper(c)) continue;
    if (count > 3) std::abort();
    std::fprintf(out, "    {0x%X, {", static_cast<unsigned>(c));
    for (int k = 0; k < 3; ++k) {
      std::fprintf(out, "%s0x%X", k ? ", " : "", k < count ? static_cast<unsigned>(points[k]) : 0u);
    }
    std::fprintf(out, "}},\n");
  }
  std::fprintf(out, "};\n");
}

bool is_numeric_category(UChar32 c) {
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  std::fprintf(out, "// Generated at build time from ICU %s.\n", U_ICU_VERSION);
  write_ranges(out, "kCased", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED) != 0; });
  write_ranges(out, "kCaseIgnorable",
               [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) != 0; });
  write_ranges(out, "kGraphemeExtend",
               [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0; });
  write_ranges(out, "kUnprintableCategory", is_unprintable_category);
  write_pairs(out, "kSimpleLower", [](UChar32 c) { return u_tolower(c); });
  write_pairs(out, "kSimpleUpper", [](UChar32 c) { return u_toupper(c); });
  write_full_upper(out, "kFullUpper");
  write_ranges(out, "kWhiteSpace", [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
  write_ranges(out, "kAlphabetic", [](UChar32 c) { return u_isUAlphabetic(c) != 0; });
  write_ranges(out, "kNumeric", is_numeric_category);
  bool written = !std::ferror(out);
  if (std::fclose(out) == 0 && written) return 0;
  std::remove(argv[1]);  // no half table for a later build to take
  return 1;
}
