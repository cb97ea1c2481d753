#include "windows/setup/error_format.h"

#include <cstdio>

namespace quillmere::windows::error_format {

std::string hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(value));
  return buffer;
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

std::string number_list(const std::vector<std::uint16_t>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

std::string debug_value(const json::Error& error) {
  return "Error { message: " + quoted(error.text()) + ", line: " + std::to_string(error.line) +
         ", column: " + std::to_string(error.column) + " }";
}

}  // namespace quillmere::windows::error_format
