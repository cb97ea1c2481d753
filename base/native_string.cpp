/*
 * Turns UTF-8, UTF-16 and WTF-8 input into one canonical byte string and back out again. Input is
 * split into code points, by decode_one for bytes and by the header's for_each_code_point for
 * UTF-16, and append_wtf8 or append_utf16 encodes each one anew. Paths that must yield real UTF-8
 * swap surrogates for U+FFFD; the others carry them through. is_unicode and utf16_length read the
 * stored bytes without decoding, so they rely on those being well formed.
 */
#include "base/native_string.h"

namespace quillmere {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one generalised-UTF-8 sequence at bytes[i]; surrogates are allowed
// (WTF-8), overlong forms and values beyond U+10FFFF are not. Returns the
// code point and advances i, or nothing on malformed input.
std::optional<char32_t> decode_one(std::string_view bytes, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // On each failure i stays where it was, so the caller chooses how far to skip.
  if (i + length > bytes.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives 0xD800 and
  // passes.
  if (value < minimum || value > 0x10FFFF) return std::nullopt;
  i += length;
  return value;
}

template <class Visit>
void for_each_wtf8_code_point(std::string_view bytes, Visit&& visit) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = decode_one(bytes, i);
    if (!c) {
      // Skipping a single byte resumes at the next possible lead: E0 80 61 gives U+FFFD twice,
      // then 'a'.
      ++i;
      visit(kReplacement);
    } else {
      visit(*c);
    }
  }
}

}  // namespace

// Expects c to be at most U+10FFFF. U+00E9 takes the second branch: 0xC0 | 3, then 0x80 | 0x29,
// which is C3 A9.
void append_wtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

NativeString::NativeString(std::string_view utf8) {
  bytes_.reserve(utf8.size());
  // An encoded surrogate decodes as one code point, so its three bytes become one U+FFFD, not
  // three.
  for_each_wtf8_code_point(
      utf8, [&](char32_t c) { append_wtf8(bytes_, is_surrogate(c) ? kReplacement : c); });
}

NativeString NativeString::from_utf16(std::u16string_view units) {
  NativeString result;
  result.bytes_.reserve(units.size());
  // Pairs arrive here already joined, so only unpaired surrogates are stored as three bytes.
  for_each_code_point(units, [&](char32_t c) { append_wtf8(result.bytes_, c); });
  return result;
}

std::optional<NativeString> NativeString::from_wtf8(std::string_view bytes) {
  NativeString result;
  result.bytes_.reserve(bytes.size());
  std::size_t i = 0;
  // Non-zero only while the last three bytes of the result are this high surrogate, which is what
  // lets the join below cut exactly three.
  char32_t pending_high = 0;
  while (i < bytes.size()) {
    auto c = decode_one(bytes, i);
    if (!c) return std::nullopt;
    if (pending_high != 0 && is_low_surrogate(*c)) {
      // Re-encode the pair as the one supplementary code point it stands for.
      result.bytes_.resize(result.bytes_.size() - 3);
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_wtf8(result.bytes_, 0x10000 + ((pending_high - 0xD800) << 10) + (*c - 0xDC00));
      pending_high = 0;
      continue;
    }
    pending_high = is_high_surrogate(*c) ? *c : 0;
    append_wtf8(result.bytes_, *c);
  }
  return result;
}

std::u16string NativeString::to_utf16() const {
  std::u16string units;
  // Enough for any content, as no code point has more UTF-16 units than bytes.
  units.reserve(bytes_.size());
  for_each_wtf8_code_point(bytes_, [&](char32_t c) { append_utf16(units, c); });
  return units;
}

std::string NativeString::display() const {
  if (is_unicode()) return bytes_;
  std::string out;
  out.reserve(bytes_.size());
  for_each_wtf8_code_point(
      bytes_, [&](char32_t c) { append_wtf8(out, is_surrogate(c) ? kReplacement : c); });
  return out;
}

std::optional<std::string> NativeString::to_utf8() const {
  if (!is_unicode()) return std::nullopt;
  return bytes_;
}

bool NativeString::is_unicode() const {
  // In WTF-8 a surrogate is the lead byte 0xED followed by 0xA0..0xBF.
  for (std::size_t i = 0; i + 1 < bytes_.size(); ++i) {
    // ED followed by 80..9F is an ordinary character, U+D000 to U+D7FF, so the second byte
    // decides.
    if (static_cast<unsigned char>(bytes_[i]) == 0xED &&
        static_cast<unsigned char>(bytes_[i + 1]) >= 0xA0)
      return false;
  }
  return true;
}

std::size_t NativeString::utf16_length() const {
  std::size_t length = 0;
  for (unsigned char b : bytes_) {
    // Counts lead bytes only; one of F0 or above starts a four-byte form, which is a pair in
    // UTF-16. The seven bytes of "a", U+00E9 and U+1F600 give 1 + 1 + 2 = 4.
    if ((b & 0xC0) != 0x80) length += (b >= 0xF0) ? 2 : 1;
  }
  return length;
}

bool is_valid_utf16(std::u16string_view units) {
  bool valid = true;
  for_each_code_point(units, [&](char32_t c) { valid = valid && !is_surrogate(c); });
  return valid;
}

// Malformed bytes come out as U+FFFD, because the text passes through the replacing constructor.
std::u16string utf8_to_utf16(std::string_view utf8) { return NativeString(utf8).to_utf16(); }

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for_each_code_point(units,
                      [&](char32_t c) { append_wtf8(out, is_surrogate(c) ? kReplacement : c); });
  return out;
}

}  // namespace quillmere
