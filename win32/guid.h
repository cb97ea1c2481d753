// GUID, as the filtering-platform and COM calls take it, and its usual text
// form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace quillmere::win32 {

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  friend bool operator==(const GUID&, const GUID&) = default;
};

// 8-4-4-4-12 lower-case hex digits, without braces:
// "58f81b6a-3f6b-5aa6-b68c-e438b71c2778".
inline std::string guid_text(const GUID& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  auto put = [&](std::uint64_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back(kDigits[(value >> shift) & 0xF]);
  };
  put(guid.Data1, 8);
  out.push_back('-');
  put(guid.Data2, 4);
  out.push_back('-');
  put(guid.Data3, 4);
  out.push_back('-');
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  out.push_back('-');
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  return out;
}

// The GUID of a guid_text form (lower- or upper-case digits, no braces);
// nothing for any other text.
inline std::optional<GUID> guid_from_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    int high = hex_digit_value(text[at]);
    int low = hex_digit_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  GUID guid;
  guid.Data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
               std::uint32_t{bytes[2]} << 8 | bytes[3];
  guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace quillmere::win32
