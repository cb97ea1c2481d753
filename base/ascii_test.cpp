#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

TEST(AsciiCaseInsensitiveEqualsTest, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"S-1-5-21-1", "s-1-5-21-1", true},
      {"\\\\.\\pipe\\Tool", "\\\\.\\PIPE\\tool", true},
      {"", "", true},
      {"S-1-5-21-1", "S-1-5-21-10", false},
      {"abc", "abd", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"[", "{", false},                // A-Z mapping only, not bit 5
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(ascii_case_insensitive_equals(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_case_insensitive_equals(c.b, c.a), c.equal);
  }
}

TEST(FindAnyByteTest, AgreesWithFindFirstOf) {
  struct Case {
    std::string_view text, set;
    std::size_t from;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"example.com/a?b#c", "/?#", 0},
      {"example.com/a?b#c", "#?", 0},
      {"example.com/a?b#c", "/?#", 12},
      {"example.com/a?b#c", "/?#", 17},
      {"example.com/a?b#c", "/?#", 40},
      {"[::1]", "[]", 1},
      {"plain", "[]", 0},
      {"", "[]", 0},
      {"abc", "", 0},
      {"a\0b\xFF"sv, "\xFF\0"sv, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.set));
    EXPECT_EQ(find_any_byte(c.text, c.set, c.from), c.text.find_first_of(c.set, c.from));
  }
}

}  // namespace
}  // namespace quillmere
