// The quoted form of texts and paths inside messages: double quotes around the
// text, with backslash, double quote, tab, CR, LF and NUL escaped, and every
// other unprintable or combining character, and every unpaired surrogate of a
// native string, written as \u{hex}.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/native_string.h"

namespace quillmere {

std::string quoted(std::string_view utf8);
std::string quoted(const NativeString& text);

// Fills each "{}" of a message template with the next value, in order (the
// message tables of the error types are written this way).
std::string fill(std::string_view format, std::initializer_list<std::string_view> values);
std::string fill(std::string_view format, std::span<const std::string_view> values);

// The error convention: a nested cause is appended after ": ".
inline std::string with_cause(std::string text, std::string_view cause) {
  text += ": ";
  text += cause;
  return text;
}

}  // namespace quillmere
