// How the setup client's errors write their arguments beyond base/error_form.h:
// the message forms (decimal, optional text, number list) and the debug
// values of the setup's own enumerations. Internal to windows/setup/.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error_form.h"
#include "windows/contract/setup_failure.h"

namespace quillmere::windows {

// Found by the debug record through argument-dependent lookup.
inline std::string debug_value(SetupStage stage) { return name_of(stage); }
inline std::string debug_value(SetupFailureCode code) { return name_of(code); }

namespace error_format {

using ::quillmere::hex_code;
template <std::integral T>
std::string decimal(T value) {
  return std::to_string(value);
}
// None, or Some("text") with the text quoted.
std::string optional_text(const std::optional<std::string>& text);
// [40000, 40001]
std::string number_list(const std::vector<std::uint16_t>& numbers);

// The debug form of a variant struct that lists its fields with fields(v).
template <class Variant>
std::string debug_variant(std::string_view name, const Variant& variant) {
  DebugRecord record(name);
  variant.fields(record);
  return std::move(record).finish();
}

}  // namespace error_format
}  // namespace quillmere::windows
