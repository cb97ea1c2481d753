// The glob matcher of the policy model: one parser and matcher serving deny
// globs (one matcher per path name) and domain patterns. Syntax: `?` one
// unit, `*` any run of units, `[...]` a class (`[!...]` or `[^...]` negated,
// `a-z` ranges, a leading `]` literal), `{a,b}` alternatives (not nested,
// empty alternatives dropped). A backslash is an ordinary character. `**`
// inside a pattern means the same as `*`. A pattern matches a whole text.
//
//   QM_ASSIGN_OR_RETURN(auto matcher, GlobMatcher::compile("*.pem", GlobOptions::path_names()));
//   matcher.matches("key.pem");  // true
//
// Matching simulates the compiled automaton on a set of states, so it costs
// at most O(text length x pattern length) whatever the pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::policy {

struct GlobOptions {
  // `*`, `?` and negated classes never match `\` or `/`.
  bool literal_separator = false;
  // ASCII letters match either case; other characters compare exactly.
  bool ascii_case_insensitive = false;
  // Units are the UTF-8 bytes of the texts rather than their code points.
  bool bytes = false;

  // One name of a path, already lower-cased: case-sensitive, separators literal.
  static constexpr GlobOptions path_names() { return {true, false, false}; }
  // A host text: ASCII case ignored, no separator, byte-wise.
  static constexpr GlobOptions domains() { return {false, true, true}; }
};

struct GlobError {
  enum class Kind {
    UnclosedClass,
    InvalidRange,
    UnopenedAlternates,
    UnclosedAlternates,
    NestedAlternates,
  };
  Kind kind;
  std::string pattern;
  // For InvalidRange: the two ends as written (UTF-8).
  std::string range_start;
  std::string range_end;

  // The reason alone, e.g. "unclosed character class; missing ']'".
  std::string reason() const;
  // "error parsing glob '{}': {}".
  std::string display() const;
};

class GlobMatcher {
 public:
  static Result<GlobMatcher, GlobError> compile(std::string_view pattern, GlobOptions options);

  // Whether the whole text matches. Never fails.
  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  const GlobOptions& options() const { return options_; }

 private:
  enum class Op : uint8_t { Match, Unit, AnyUnit, Class, Star, Split };
  struct State {
    Op op = Op::Match;
    char32_t unit = 0;
    uint32_t index = 0;  // class index for Class; first target for Split
    uint32_t count = 0;  // number of targets for Split
    uint32_t next = 0;   // successor of a consuming state
  };
  struct ClassRange {
    char32_t first;
    char32_t last;
  };
  struct CharClass {
    bool negated = false;
    std::vector<ClassRange> ranges;
  };

  bool class_accepts(const CharClass& cls, char32_t unit) const;
  bool simple_matches(std::string_view text) const;
  bool is_separator(char32_t unit) const;

  std::string pattern_;
  GlobOptions options_;
  // Set when the pattern holds only units and stars and no separator: then
  // the classic matcher with one saved position for the last star serves.
  static constexpr char32_t kStar = 0xFFFFFFFF;
  bool simple_ = false;
  std::u32string simple_units_;
  std::vector<State> states_;
  std::vector<uint32_t> split_targets_;
  std::vector<CharClass> classes_;
  uint32_t start_ = 0;
  std::size_t words_ = 0;
  // For each state, the consuming states (and Match) reachable from it
  // without input, as a bit set of words_ words.
  std::vector<uint64_t> closures_;
};

}  // namespace quillmere::policy
