// Hexadecimal text of bytes: lower-case digits out (upper-case on request),
// either case in.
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
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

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
// Writes every byte as two upper-case hex digits into `out`, which holds
// exactly 2 * bytes.size() characters; allocates nothing, so a secret's text
// can be written into its own buffer.
void hex_upper(std::span<const std::uint8_t> bytes, std::span<char> out);

// Fills `out` from exactly 2 * out.size() hex digits of either case; false
// (out unspecified) for any other text.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace quillmere
