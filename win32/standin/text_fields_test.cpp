#include "win32/standin/text_fields.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quillmere::win32::standin {
namespace {

using Pieces = std::vector<std::string_view>;

// The readers of the state files relied on std::getline and `>>`: the
// splits keep their edges (a last line without '\n', empty lines kept,
// every kind of white space between words).
TEST(TextFieldsTest, SplitsAsTheStreamsDid) {
  struct Case {
    std::string_view text;
    Pieces lines, words;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"\n", {""}, {}},
      {"one", {"one"}, {"one"}},
      {"a b\n", {"a b"}, {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "b"}},
      {"  x\t\ty \r\n\v z\f", {"  x\t\ty \r", "\v z\f"}, {"x", "y", "z"}},
      {"tail\n\n", {"tail", ""}, {"tail"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(text_words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::win32::standin
