#include "windows/contract/error_format.h"

namespace quillmere::windows::error_format {

std::string optional_text(const std::optional<std::string>& text) {
  return ::quillmere::debug_value(text);
}

std::string number_list(const std::vector<std::uint16_t>& numbers) {
  return ::quillmere::debug_value(numbers);
}

}  // namespace quillmere::windows::error_format
