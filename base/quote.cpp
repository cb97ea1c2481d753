#include "base/quote.h"

#include <cstdio>

#include "base/unicode.h"

namespace quillmere {

namespace {

// Unpaired surrogates reach the loop as themselves and, being unprintable,
// are written as \u{d800} and so on.
std::string quoted_units(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() + 2);
  out.push_back('"');
  for_each_code_point(units, [&](char32_t c) {
    switch (c) {
      case U'\\':
        out += "\\\\";
        return;
      case U'"':
        out += "\\\"";
        return;
      case U'\t':
        out += "\\t";
        return;
      case U'\r':
        out += "\\r";
        return;
      case U'\n':
        out += "\\n";
        return;
      case U'\0':
        out += "\\0";
        return;
      default:
        break;
    }
    if (c < 0x80 && c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      append_wtf8(out, c);
    }
  });
  out.push_back('"');
  return out;
}

}  // namespace

std::string quoted(std::string_view utf8) { return quoted_units(utf8_to_utf16(utf8)); }

std::string fill(std::string_view format, std::span<const std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 32);
  auto value = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' &&
        value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  return fill(format, std::span<const std::string_view>(values.begin(), values.size()));
}

std::string quoted(const NativeString& text) { return quoted_units(text.to_utf16()); }

}  // namespace quillmere
