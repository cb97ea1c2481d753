#include "base/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace quillmere {
namespace {

std::string to_chars_scientific(double number) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  return std::string(text, result.ptr);
}

// The shortest digits come from printf and strtod; the C++ library's
// to_chars is the reference. Powers of two and their neighbours are where
// the nearest digits of a length can fail to read back while others do.
TEST(ShortestScientific, EqualsToCharsAtEveryPowerOfTwoAndOnRandomDoubles) {
  auto check = [](double number) {
    ASSERT_EQ(shortest_scientific(number), to_chars_scientific(number)) << std::hexfloat << number;
  };
  for (double special : {0.0, -0.0, std::numeric_limits<double>::max(),
                         std::numeric_limits<double>::denorm_min(), 1e23, 5e-324, 0.1, -2.5})
    check(special);
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    double power = std::ldexp(1.0, exponent);
    for (double number : {power, std::nextafter(power, 0.0), std::nextafter(power, 1e308)}) {
      check(number);
      check(-number);
    }
  }
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 50000; ++i) {
    double number = std::bit_cast<double>(random());
    if (std::isfinite(number)) check(number);
  }
}

TEST(FormatFloat, LaysTheShortestDigitsOutWithoutAnExponent) {
  struct Case {
    double number;
    const char* text;
  } cases[] = {
      {10, "10.0"},           {1e16, "10000000000000000.0"},
      {1.5e-7, "0.00000015"}, {-0.0, "-0.0"},
      {0.1, "0.1"},           {123.456, "123.456"},
      {std::nan(""), "NaN"},  {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.number), c.text) << c.text;
}

}  // namespace
}  // namespace quillmere
