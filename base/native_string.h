// The native string of the system: Windows text (UTF-16 code units that may
// hold unpaired surrogates) kept as canonical WTF-8. Conversion to and from
// UTF-16 is lossless; lengths and positions are counted in UTF-16 units.
//
//   NativeString path = NativeString::from_utf16(u"C:\\Users\\a");
//   std::string shown = path.display();  // lone surrogates become U+FFFD
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

class NativeString {
 public:
  NativeString() = default;
  // From text known to be valid UTF-8 (literals, messages); invalid bytes
  // become U+FFFD.
  explicit NativeString(std::string_view utf8);
  explicit NativeString(const char* utf8) : NativeString(std::string_view(utf8)) {}

  // From text a reader has already proven valid UTF-8 (which is canonical
  // WTF-8): taken as it is, without a second pass over it.
  static NativeString from_valid_utf8(std::string utf8) {
    NativeString result;
    result.bytes_ = std::move(utf8);
    return result;
  }
  static NativeString from_utf16(std::u16string_view units);
  // Accepts generalised UTF-8 (surrogates encoded as three bytes); a
  // surrogate pair written as two three-byte sequences is joined, so the
  // result is canonical. Nothing on malformed input.
  static std::optional<NativeString> from_wtf8(std::string_view bytes);

  const std::string& wtf8() const { return bytes_; }
  std::u16string to_utf16() const;
  // UTF-8, with every unpaired surrogate shown as U+FFFD.
  std::string display() const;
  // The UTF-8 text when no unpaired surrogate is held.
  std::optional<std::string> to_utf8() const;
  bool is_unicode() const;
  bool empty() const { return bytes_.empty(); }
  std::size_t utf16_length() const;

  friend bool operator==(const NativeString&, const NativeString&) = default;
  friend std::strong_ordering operator<=>(const NativeString& a, const NativeString& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::string bytes_;
};

// Appends the WTF-8 form of one code point (surrogates included) to out.
void append_wtf8(std::string& out, char32_t code_point);

// Appends the UTF-16 form of one code point to out (a u16string or any
// buffer with push_back): one unit, or a surrogate pair above U+FFFF. A
// surrogate code point stays the lone unit it is.
template <class Units>
void append_utf16(Units& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

// The code point at units[i], moving i past it; an unpaired surrogate stands
// for itself.
inline char32_t next_code_point(std::u16string_view units, std::size_t& i) {
  char32_t unit = units[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 &&
      units[i] <= 0xDFFF) {
    unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i++] - 0xDC00);
  }
  return unit;
}

// Decodes a UTF-16 sequence into code points; unpaired surrogates are given
// as themselves. Calls visit(code_point) for each.
template <class Visit>
void for_each_code_point(std::u16string_view units, Visit&& visit) {
  for (std::size_t i = 0; i < units.size();) visit(next_code_point(units, i));
}

// True when the units hold no unpaired surrogate.
bool is_valid_utf16(std::u16string_view units);
std::u16string utf8_to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace quillmere

template <>
struct std::hash<quillmere::NativeString> {
  std::size_t operator()(const quillmere::NativeString& s) const noexcept {
    return std::hash<std::string>{}(s.wtf8());
  }
};
