// How every error type of the tree writes itself: the display form fills a
// message template with its fields (fill, in quote.h), and the debug form is
// the variant's name and its fields in declaration order, each field by its
// debug value (texts quoted, numbers in decimal, a nested error by its own
// debug form):
//
//   DebugRecord("Missing")("path", path)("code", code).finish();
//       // Missing { path: "C:\\x", code: 5 }
//   debug_form("Denied", {{"name", quoted(name)}});  // fields already in debug form
//   hex_code(0x80070005);                             // "0x80070005"
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/native_string.h"
#include "base/quote.h"

namespace quillmere {

// Lower-case hexadecimal with "0x" and no leading zeros; a signed value by
// its bits (E_ACCESSDENIED is 0x80070005).
std::string hex_code(std::uint32_t value);
inline std::string hex_code(std::int32_t value) {
  return hex_code(static_cast<std::uint32_t>(value));
}

// The debug value of one field. A type of another namespace gives its own
// debug_value beside it (found by argument-dependent lookup) or a debug().
inline std::string debug_value(std::string_view text) { return ::quillmere::quoted(text); }
inline std::string debug_value(const std::string& text) { return ::quillmere::quoted(text); }
inline std::string debug_value(const char* text) {
  return ::quillmere::quoted(std::string_view(text));
}
inline std::string debug_value(const NativeString& text) { return ::quillmere::quoted(text); }
template <std::integral T>
std::string debug_value(T value) {
  return std::to_string(value);
}
template <class T>
  requires requires(const T& t) {
    { t.debug() } -> std::convertible_to<std::string>;
  }
std::string debug_value(const T& error) {
  return error.debug();
}
// [40000, 40001]
template <std::integral T>
std::string debug_value(const std::vector<T>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}
// Some(value) or None.
template <class T>
std::string debug_value(const std::optional<T>& value) {
  return value ? "Some(" + debug_value(*value) + ")" : "None";
}

// `Name { a: 1, b: "x" }`, or `Name` for a variant without fields.
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : text_(name) {}
  // Chains: record("a", a)("b", b).
  template <class T>
  DebugRecord& operator()(std::string_view field, const T& value) {
    return written(field, debug_value(value));
  }
  // A field whose value is already in its debug form.
  DebugRecord& written(std::string_view field, std::string_view debug);
  // The form; the record is spent.
  std::string finish();

 private:
  std::string text_;
  bool fields_ = false;
};

// A field of an error variant with both of its forms, for the types that
// build their display text and their debug form from one field list.
struct ErrorField {
  std::string_view name;
  std::string display;
  std::string debug;
};

std::string debug_form(std::string_view name, std::span<const ErrorField> fields);
std::string debug_form(std::string_view name,
                       std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace quillmere
