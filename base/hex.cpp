#include "base/hex.h"

#include <cassert>

namespace quillmere {
namespace {

void write_hex(std::span<const std::uint8_t> bytes, char* out, const char* digits) {
  for (std::uint8_t byte : bytes) {
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0xF];
  }
}

}  // namespace

void push_hex_bytes(std::span<const std::uint8_t> bytes, std::string& target) {
  std::size_t at = target.size();
  target.resize(at + 2 * bytes.size());
  write_hex(bytes, target.data() + at, kLowerHexDigits);
}

void hex_upper(std::span<const std::uint8_t> bytes, std::span<char> out) {
  assert(out.size() == 2 * bytes.size());
  write_hex(bytes, out.data(), kUpperHexDigits);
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
