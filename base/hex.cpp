#include "base/hex.h"

namespace quillmere {

void push_hex_bytes(std::span<const std::uint8_t> bytes, std::string& target) {
  std::size_t at = target.size();
  target.resize(at + 2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    target[at++] = kLowerHexDigits[byte >> 4];
    target[at++] = kLowerHexDigits[byte & 0xF];
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  push_hex_bytes(bytes, text);
  return text;
}

bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
    int low = hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace quillmere
