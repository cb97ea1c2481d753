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

}  // namespace
}  // namespace quillmere
