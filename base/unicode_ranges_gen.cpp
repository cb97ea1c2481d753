// Writes the character properties and simple case mappings that
// base/unicode.cpp answers from, taken at build time from the ICU the build
// links: the native programs then need none of ICU's code (its property
// code alone brings the normalizer and bidi data) and keep the Unicode
// version of the other deliverables.
#include <unicode/uchar.h>

#include <cstdio>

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
  bool written = !std::ferror(out);
  if (std::fclose(out) == 0 && written) return 0;
  std::remove(argv[1]);  // no half table for a later build to take
  return 1;
}
