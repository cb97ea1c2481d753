#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::utf8 {
namespace {

// The code points the lenient walk sees; U+FFFD for each stray byte.
std::vector<char32_t> walk(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_or_replacement(text, i));
  return out;
}

TEST(Utf8, StrictDecoding) {
  struct Case {
    std::string_view bytes;
    std::size_t first_invalid;  // npos: valid
    std::vector<char32_t> walked;
  };
  constexpr std::size_t kValid = std::string_view::npos;
  const Case cases[] = {
      {"plain ascii text", kValid, {}},
      {"\xC2\x80\xDF\xBF", kValid, {0x80, 0x7FF}},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", kValid, {0x800, 0xD7FF, 0xFFFF}},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", kValid, {0x10000, 0x10FFFF}},
      {"ab\xC0\x80", 2, {'a', 'b', kReplacement, kReplacement}},        // overlong NUL
      {"\xE0\x9F\xBF", 0, {kReplacement, kReplacement, kReplacement}},  // overlong three-byte form
      {"\xED\xA0\x80", 0, {kReplacement, kReplacement, kReplacement}},  // a surrogate
      {"\xF4\x90\x80\x80",
       0,
       {kReplacement, kReplacement, kReplacement, kReplacement}},  // above U+10FFFF
      {"\xF5\x80", 0, {kReplacement, kReplacement}},
      {"12345678\xE2\x82", 8, {}},                          // cut short after an ASCII run
      {"\x85 \xA0", 0, {kReplacement, ' ', kReplacement}},  // stray continuation bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(first_invalid(c.bytes), c.first_invalid);
    EXPECT_EQ(is_valid(c.bytes), c.first_invalid == kValid);
    if (!c.walked.empty()) {
      EXPECT_EQ(walk(c.bytes), c.walked);
    }
  }
}

}  // namespace
}  // namespace quillmere::utf8
