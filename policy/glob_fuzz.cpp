// Compiles arbitrary patterns with both option sets and compares the
// automaton's answers with a plain backtracking matcher on short inputs.
// Input: one byte choosing the options, then the pattern, a NUL, the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/glob.h"

namespace {

using quillmere::policy::GlobMatcher;
using quillmere::policy::GlobOptions;

// Matches by recursion on the pattern text itself, sharing nothing with the automaton but the
// options. It reports no errors: match and class_end rely on a pattern that compile has accepted
// and look for closing brackets without a bounds check.
struct Reference {
  GlobOptions options;

  bool separator(char c) const { return options.literal_separator && (c == '\\' || c == '/'); }
  char fold(char c) const {
    return options.ascii_case_insensitive && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }

  // The index of the `]` closing the class that opens at i (the pattern has
  // compiled, so there is one).
  static std::size_t class_end(std::string_view p, std::size_t i) {
    ++i;
    if (p[i] == '!' || p[i] == '^') ++i;
    for (bool first = true;; first = false) {
      if (p[i] == ']' && !first) return i;
      // A range is skipped whole, by the same test as in compile, so `[a-]` still ends at its `]`.
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') i += 2;
      ++i;
    }
  }

  // Bytes only: the caller keeps path-name inputs ASCII.
  bool match(std::string_view p, std::string_view t) const {
    if (p.empty()) return t.empty();
    switch (p[0]) {
      case '*':
        // Tries each length from empty up. A separator at k - 1 ends the search, because longer
        // runs would contain it too.
        for (std::size_t k = 0; k <= t.size(); ++k) {
          if (k > 0 && separator(t[k - 1])) break;
          if (match(p.substr(1), t.substr(k))) return true;
        }
        return false;
      case '?':
        return !t.empty() && !separator(t[0]) && match(p.substr(1), t.substr(1));
      case '[': {
        std::size_t end = class_end(p, 0);
        if (t.empty()) return false;
        std::size_t i = 1;
        bool negated = p[i] == '!' || p[i] == '^';
        if (negated) ++i;
        bool found = false;
        for (bool first = true; i < end; first = false) {
          (void)first;
          char lo = p[i], hi = p[i];
          if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            hi = p[i + 2];
            i += 2;
          }
          ++i;
          // Compared as unsigned, so bytes from 0x80 up sort above ASCII, as they do in compile,
          // even where char is signed.
          auto in = [&](char c) {
            return static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
                   static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi);
          };
          char other = t[0] >= 'a' && t[0] <= 'z'   ? t[0] - 32
                       : t[0] >= 'A' && t[0] <= 'Z' ? t[0] + 32
                                                    : t[0];
          if (in(t[0]) || (options.ascii_case_insensitive && in(other))) found = true;
        }
        bool accepts = negated ? !found && !separator(t[0]) : found;
        return accepts && match(p.substr(end + 1), t.substr(1));
      }
      case '{': {
        // Split at commas outside classes, up to the closing brace.
        std::vector<std::string_view> alternatives;
        std::size_t start = 1, j = 1;
        // Jumping over classes keeps a `,` or `}` in brackets from splitting or ending the group:
        // `{[,],b}` has two alternatives.
        for (; p[j] != '}'; ++j) {
          if (p[j] == '[') {
            j = class_end(p, j);
          } else if (p[j] == ',') {
            alternatives.push_back(p.substr(start, j - start));
            start = j + 1;
          }
        }
        alternatives.push_back(p.substr(start, j - start));
        std::string_view rest = p.substr(j + 1);
        bool any = false;
        for (std::string_view alternative : alternatives) {
          if (alternative.empty()) continue;
          any = true;
          // Joining the alternative to the rest lets a star in it give text back to what follows.
          if (match(std::string(alternative) + std::string(rest), t)) return true;
        }
        // With no alternative left the group vanishes, so `{}x` is tried as `x`.
        return !any && match(rest, t);
      }
      default:
        return !t.empty() && fold(p[0]) == fold(t[0]) && match(p.substr(1), t.substr(1));
    }
  }
};

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  GlobOptions options = data[0] & 1 ? GlobOptions::domains() : GlobOptions::path_names();
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Without a NUL the whole input is the pattern and the text is empty.
  std::size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  std::string_view text =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto matcher = GlobMatcher::compile(pattern, options);
  if (!matcher) {
    // A rejected pattern must still produce a message.
    if (matcher.error().display().empty()) std::abort();
    return 0;
  }
  // Runs before the size check, so long inputs exercise the matcher even though no answer is
  // compared.
  bool answer = matcher->matches(text);
  // Reference works on bytes, so under code-point options it is comparable on ASCII alone. The
  // limit of 12 bounds its exponential backtracking.
  if ((options.bytes || (ascii(pattern) && ascii(text))) && pattern.size() <= 12 &&
      text.size() <= 12) {
    if (answer != Reference{options}.match(pattern, text)) std::abort();
  }
  return 0;
}

// The null pointer ends the list, so it can be walked without a length; static storage keeps it
// valid after the return.
extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const fragments[] = {"*", "**",    "?",  "[", "]", "[!", "a-z", "{", "}",
                                          ",", "{a,b}", "\\", "/", "a", "A",  ".",   "-", nullptr};
  return fragments;
}
