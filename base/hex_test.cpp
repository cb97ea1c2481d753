#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace quillmere {
namespace {

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const std::array<std::uint8_t, 4> bytes = {0x00, 0x9f, 0xA0, 0xff};
  EXPECT_EQ(to_hex(bytes), "009fa0ff");
  std::string prefixed = "id:";
  push_hex_bytes(bytes, prefixed);
  EXPECT_EQ(prefixed, "id:009fa0ff");

  std::array<char, 8> upper{};
  hex_upper(bytes, upper);
  EXPECT_EQ(std::string_view(upper.data(), upper.size()), "009FA0FF");

  std::array<std::uint8_t, 4> back{};
  EXPECT_TRUE(decode_hex("009FA0fF", back));
  EXPECT_EQ(back, bytes);
  for (std::string_view bad : {"009fa0f", "009fa0fff", "009fa0fg", "009fa0f ", "+09fa0ff"}) {
    EXPECT_FALSE(decode_hex(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace quillmere
