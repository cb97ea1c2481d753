// What float_text.cpp shares with the file the build takes for
// shortest_scientific (float_text_printf.cpp, or float_text_to_chars.cpp on
// Windows).
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// A scientific text ("-1.25e-07") taken apart: its sign, its digits without
// the point, and the power of ten of the first digit.
struct ScientificParts {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ScientificParts split_scientific(std::string_view text);

}  // namespace quillmere
