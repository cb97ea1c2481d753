// Strict UTF-8 decoding shared by the TOML parser and its error rendering.
#pragma once

#include <cstddef>

namespace quillmere::config::toml::detail {

// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when the
// bytes there are not one (overlong forms, surrogates, beyond U+10FFFF,
// cut short by `end`).
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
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

// Characters in [p, end): each well-formed sequence and each stray byte
// counts one, as the rendering shows a stray byte as U+FFFD.
inline std::size_t count_characters(const unsigned char* p, const unsigned char* end) {
  std::size_t count = 0;
  while (p < end) {
    std::size_t n = utf8_sequence_length(p, end);
    p += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

}  // namespace quillmere::config::toml::detail
