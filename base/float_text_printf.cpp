// A float's shortest digits from the C library's correctly rounded printf
// and strtod rather than the C++ library's shortest to_chars, whose tables
// for every floating type would be most of what the command runner's image
// holds of it. (float_text_to_chars.cpp on Windows.)
#include <locale.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/float_text.h"
#include "base/float_text_internal.h"

namespace quillmere {

std::string shortest_scientific(double number) {
  // In this thread, for these calls, the C locale's decimal point whatever
  // the process's locale is.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  struct InCLocale {
    locale_t previous = ::uselocale(c_locale);
    ~InCLocale() { ::uselocale(previous); }
  } in_c_locale;
  char text[40];
  // Seventeen significant digits always read back: the loop stops short of
  // them and they are the answer after it.
  for (int precision = 0; precision < 16; ++precision) {
    // The nearest digits of each length first: when they read back, no
    // other digits of that length are closer.
    std::snprintf(text, sizeof text, "%.*e", precision, number);
    if (std::strtod(text, nullptr) == number) return text;
    // Below a power of two the gap to the next double down is half the gap
    // up, so the digits one unit above may read back where the nearest
    // (below) did not.
    ScientificParts nearest = split_scientific(text);
    std::uint64_t digits = 0;
    std::from_chars(nearest.digits.data(), nearest.digits.data() + nearest.digits.size(), digits);
    int exponent = nearest.exponent;
    std::uint64_t limit = 1;
    for (int i = 0; i <= precision; ++i) limit *= 10;
    if (++digits == limit) {
      digits /= 10;
      ++exponent;
    }
    std::string up = number < 0 ? "-" : "";
    std::string all = std::to_string(digits);
    up += all[0];
    if (precision > 0) up += '.' + all.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    up += tail;
    if (std::strtod(up.c_str(), nullptr) == number) return up;
  }
  std::snprintf(text, sizeof text, "%.16e", number);
  return text;
}

}  // namespace quillmere
