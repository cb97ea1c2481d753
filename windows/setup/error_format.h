// How the setup client's errors write their arguments: the message forms
// (0x-hex, decimal, optional text, number list) and the debug form of a
// variant (`Name { field: value, ... }`), shared by the error types of the
// setup client. Internal to windows/setup/.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/native_string.h"
#include "base/quote.h"
#include "windows/setup/setup_failure.h"

namespace quillmere::windows::error_format {

// Lower-case hex with 0x and no leading zeros; a signed value by its bits
// (E_ACCESSDENIED is 0x80070005).
std::string hex(std::uint32_t value);
inline std::string hex(std::int32_t value) { return hex(static_cast<std::uint32_t>(value)); }
template <std::integral T>
std::string decimal(T value) {
  return std::to_string(value);
}
// None, or Some("text") with the text quoted.
std::string optional_text(const std::optional<std::string>& text);
// [40000, 40001]
std::string number_list(const std::vector<std::uint16_t>& numbers);

// The debug form of one field value (qualified: std::quoted is found by
// argument-dependent lookup wherever <iomanip> came first).
inline std::string debug_value(const NativeString& path) { return ::quillmere::quoted(path); }
inline std::string debug_value(const std::string& text) { return ::quillmere::quoted(text); }
inline std::string debug_value(std::string_view text) { return ::quillmere::quoted(text); }
template <std::integral T>
std::string debug_value(T value) {
  return std::to_string(value);
}
inline std::string debug_value(SetupStage stage) { return name_of(stage); }
inline std::string debug_value(SetupFailureCode code) { return name_of(code); }
std::string debug_value(const json::Error& error);
inline std::string debug_value(const std::vector<std::uint16_t>& numbers) {
  return number_list(numbers);
}
template <class T>
  requires requires(const T& t) { t.debug(); }
std::string debug_value(const T& error) {
  return error.debug();
}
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
    text_ += fields_++ == 0 ? " { " : ", ";
    text_ += field;
    text_ += ": ";
    text_ += debug_value(value);
    return *this;
  }
  std::string finish() && {
    if (fields_ != 0) text_ += " }";
    return std::move(text_);
  }

 private:
  std::string text_;
  int fields_ = 0;
};

// The debug form of a variant struct that lists its fields with fields(v).
template <class Variant>
std::string debug_variant(std::string_view name, const Variant& variant) {
  DebugRecord record(name);
  variant.fields(record);
  return std::move(record).finish();
}

}  // namespace quillmere::windows::error_format
