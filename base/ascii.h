// ASCII-only letter case: SID texts and hex digests are compared and keyed
// with the letters A to Z folded and every other byte kept, so that no
// locale or Unicode table can change what matches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere {

constexpr char ascii_to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Same length and equal byte by byte after mapping A-Z to a-z.
constexpr bool ascii_case_insensitive_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

inline std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_upper(c);
  return out;
}

}  // namespace quillmere
