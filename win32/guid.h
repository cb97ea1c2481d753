// GUID, as the filtering-platform and COM calls take it, and its usual text
// form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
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

}  // namespace quillmere::win32
