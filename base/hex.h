// Hexadecimal text of bytes: lower-case digits out, either case in.
//
//   std::string text = to_hex(digest);          // "9f86d0..."
//   Sha256Digest back;
//   bool ok = decode_hex(text, back);           // exactly 64 digits
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of one hex digit of either case, or -1.
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends every byte as two lower-case hex digits, high nibble first.
void push_hex_bytes(std::span<const std::uint8_t> bytes, std::string& target);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Fills `out` from exactly 2 * out.size() hex digits of either case; false
// (out unspecified) for any other text.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace quillmere
