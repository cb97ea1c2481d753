/*
 * Checks the matcher through its public interface: tables of pattern, text and expected answer for
 * the path-name and domain options, exact error texts, and inputs that plain backtracking would
 * handle slowly. Both match tables go through expect_matches, which compiles the pattern of each
 * row afresh. The pattern decides which algorithm runs, so the tables mix plain units and stars
 * with `?`, classes and groups to reach both.
 */
#include "policy/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::policy {
namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

void expect_matches(const MatchCase& c, GlobOptions options) {
  auto matcher = GlobMatcher::compile(c.pattern, options);
  // The assertion leaves this helper only, so the caller's loop goes on with the next row; it also
  // keeps a failed result from being dereferenced.
  ASSERT_TRUE(matcher) << c.pattern << ": " << matcher.error().display();
  EXPECT_EQ(matcher->matches(c.text), c.matches) << "'" << c.pattern << "' on '" << c.text << "'";
}

// Rows with a separator in the pattern, such as `a\*`, run on the automaton although they hold
// just units and stars.
TEST(GlobMatcher, PathNameSyntax) {
  const MatchCase cases[] = {
      {"*.pem", "key.pem", true},
      {"*.pem", "key.pem.bak", false},
      {"*.pem", ".pem", true},
      {"*", "", true},
      {"?", "", false},
      {"?", "\xC3\xA9", true},  // one code point, two bytes
      {"??", "\xC3\xA9", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"a**b", "axyzb", true},  // `**` inside a name is `*`
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[!abc]", "d", true},
      {"[^abc]", "a", false},
      {"[]a]", "]", true},
      {"[!]]", "]", false},
      {"[a-c]", "b", true},
      {"[a-]", "-", true},
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"{*.pem,*.key}", "id.key", true},
      {"{a,}x", "ax", true},  // the empty alternative is dropped
      {"{a,}x", "x", false},
      {"{}x", "x", true},
      {"{,}", "", true},
      {"{,}", "a", false},
      {"{a,b}{c,d}", "bd", true},
      {"{a,b}{c,d}", "bb", false},
      {"*?", "", false},
      {"[\xC3\xA9-\xC3\xAF]", "\xC3\xAA", true},  // ranges of code points
      {"a,b", "a,b", true},
      {"a]b", "a]b", true},
      {"a\\*", "a\\*", true},  // backslash escapes nothing ...
      {"a\\*", "a\\b", true},
      {"a*", "a\\b", false},  // ... and `*` and `?` never cross a separator
      {"a?b", "a/b", false},
      {"[!x]", "/", false},
      {"KEY", "key", false},  // case-sensitive: callers lower-case both sides
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) expect_matches(c, GlobOptions::path_names());
}

TEST(GlobMatcher, DomainOptionsIgnoreAsciiCaseAndCrossDots) {
  const MatchCase cases[] = {
      {"api-*.example.com", "api-1.eu.example.com", true},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "example.com", false},
      {"EXAMPLE.com", "example.COM", true},
      {"[A-C]x", "bX", true},
      {"\xC3\x84", "\xC3\xA4", false},  // only ASCII letters fold
      {"?", "\xC3\xA9", false},         // `?` is one byte
      {"??", "\xC3\xA9", true},
      {"10.0.0.*", "10.0.0.7", true},
      {"a\\b", "a\\b", true},
  };
  for (const auto& c : cases) expect_matches(c, GlobOptions::domains());
}

// In `[]` the `]` counts as the first member, so the class stays open. In `{a,{b}}` the inner
// brace already fails, before any closing brace is read.
TEST(GlobMatcher, SyntaxErrorsNameThePatternAndReason) {
  const struct {
    const char* pattern;
    const char* display;
  } cases[] = {
      {"[a", "error parsing glob '[a': unclosed character class; missing ']'"},
      {"[]", "error parsing glob '[]': unclosed character class; missing ']'"},
      {"a[!", "error parsing glob 'a[!': unclosed character class; missing ']'"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid character range; 'z' > 'a'"},
  };
  for (const auto& c : cases) {
    // These patterns are ASCII, so bytes and code points parse alike and both option sets must
    // give the same text.
    for (GlobOptions options : {GlobOptions::path_names(), GlobOptions::domains()}) {
      auto matcher = GlobMatcher::compile(c.pattern, options);
      ASSERT_FALSE(matcher) << c.pattern;
      EXPECT_EQ(matcher.error().display(), c.display);
    }
  }
}

TEST(GlobMatcher, PathologicalPatternsMatchInPolynomialTime) {
  // Naive backtracking takes exponential time on these; stars and units alone
  // take the one-saved-star path, anything else the automaton.
  for (const char* piece : {"*a", "*[a]"}) {
    std::string pattern;
    // Thirty times `*[a]` plus `b` makes 61 items, or 62 states with Match, which fit one word.
    for (int i = 0; i < 30; ++i) pattern += piece;
    pattern += "b";
    std::string text(2000, 'a');
    auto matcher = GlobMatcher::compile(pattern, GlobOptions::path_names());
    ASSERT_TRUE(matcher);
    EXPECT_FALSE(matcher->matches(text)) << piece;
    EXPECT_TRUE(matcher->matches(text + "b")) << piece;
  }

  // More than 64 states, so the state sets span several words.
  std::string wide;
  // Each round adds four states: the `?`, x, y and the Split. With Match that makes 401 states in
  // 7 words, still within the 8 words kept on the stack.
  for (int i = 0; i < 100; ++i) wide += "?{x,y}";
  std::string text_wide;
  // Even rounds end in y and odd ones in x, so both branches of the groups are taken.
  for (int i = 0; i < 100; ++i) text_wide += i % 2 ? "ax" : "by";
  auto wide_matcher = GlobMatcher::compile(wide, GlobOptions::path_names());
  ASSERT_TRUE(wide_matcher);
  EXPECT_TRUE(wide_matcher->matches(text_wide));
  // One unit more than the pattern takes must empty the state set.
  EXPECT_FALSE(wide_matcher->matches(text_wide + "a"));
}

}  // namespace
}  // namespace quillmere::policy
