#include "base/float_text.h"

#ifndef _WIN32
#include <locale.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmere {
namespace {

// printf's scientific text ("-1.25e-07") taken apart: its sign, its digits
// without the point, and the power of ten of the first digit.
struct ScientificParts {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ScientificParts split_scientific(std::string_view text) {
  ScientificParts parts;
  if (text.front() == '-') {
    parts.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') parts.digits += c;
  }
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  parts.exponent);
  return parts;
}

}  // namespace

#ifdef _WIN32
// Windows's C library has neither per-thread locales nor a printf that is
// known to round correctly; the C++ library's shortest form serves there.
std::string shortest_scientific(double number) {
  char text[40];
  auto [end, ec] = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  return std::string(text, end);
}
#else
// From the C library's correctly rounded printf and strtod rather than the
// C++ library's shortest to_chars, whose tables for every floating type
// would be most of what the command runner's image holds of it.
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
#endif

std::string format_float(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out without an exponent.
  const auto [negative, digits, exponent] = split_scientific(shortest_scientific(number));
  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace quillmere
