// Strict UTF-8, decoded in one place for every reader and check: no overlong
// forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
//
//   utf8::is_valid(text);                          // the whole text
//   for (std::size_t i = 0; i < text.size();) {
//     char32_t c = utf8::next_or_replacement(text, i);  // a stray byte is U+FFFD
//   }
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at `p` (1 to 4), or 0 when the bytes
// there, up to `end`, are not one.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  auto tail = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return p + i < end && p[i] >= low && p[i] <= high;
  };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return tail(1, low, high) && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

struct CodePoint {
  char32_t value = kReplacement;
  std::size_t length = 0;  // 0: no well-formed sequence starts here
};

// The code point whose sequence starts at text[i] (i < text.size()).
inline CodePoint decode(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  switch (sequence_length(p, end)) {
    case 1:
      return {p[0], 1};
    case 2:
      return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
    case 3:
      return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    case 4:
      return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                  char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
              4};
    default:
      return {};
  }
}

// Decodes the code point at text[i] and advances i past it; a malformed
// sequence gives U+FFFD for its lead byte alone, so no stray byte (0x85,
// 0xA0) passes for a character it is not.
inline char32_t next_or_replacement(std::string_view text, std::size_t& i) {
  CodePoint c = decode(text, i);
  i += c.length == 0 ? 1 : c.length;
  return c.value;
}

// Characters in [p, end): each well-formed sequence and each stray byte
// counts one (a stray byte shows as U+FFFD).
inline std::size_t count_characters(const unsigned char* p, const unsigned char* end) {
  std::size_t count = 0;
  while (p < end) {
    std::size_t n = sequence_length(p, end);
    p += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// The offset of the first byte that starts no well-formed sequence, or npos.
std::size_t first_invalid(std::string_view text);
inline bool is_valid(std::string_view text) {
  return first_invalid(text) == std::string_view::npos;
}

}  // namespace quillmere::utf8
