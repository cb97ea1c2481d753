// A float's shortest digits on Windows, whose C library has neither
// per-thread locales nor a printf that is known to round correctly: the C++
// library's shortest form. (float_text_printf.cpp elsewhere.)
#include <charconv>
#include <string>

#include "base/float_text.h"

namespace quillmere {

std::string shortest_scientific(double number) {
  char text[40];
  auto [end, ec] = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  return std::string(text, end);
}

}  // namespace quillmere
