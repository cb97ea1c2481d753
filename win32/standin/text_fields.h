// Lines and words of the stand-in's small text files, read without streams:
// a stream would bring the C++ library's whole locale machinery into both
// native programs, which hash their own image at every launch.
#pragma once

#include <string_view>
#include <vector>

namespace quillmere::win32::standin {

// The lines of `text` split at '\n', as std::getline reads them: a last
// line without its '\n' counts, and nothing follows a final '\n'.
inline std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The words of `text` between runs of white space, as `>>` reads them.
inline std::vector<std::string_view> text_words(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  while (true) {
    std::size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return words;
    text.remove_prefix(start);
    std::size_t end = text.find_first_of(kSpace);
    words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return words;
    text.remove_prefix(end);
  }
}

}  // namespace quillmere::win32::standin
