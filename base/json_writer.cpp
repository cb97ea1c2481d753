// The compact and pretty writers.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/json.h"

namespace quillmere::json {
namespace {

// The escape of each byte: 0 for none, the letter after the backslash, or
// 'u' for the six-character form.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each of eight bytes (little-endian) that is a quote, a
// backslash or a control byte; exact up to the lowest one set.
inline std::uint64_t escapes_in(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighs);
}

// One byte, escaped or not.
inline char* escape_byte(char* out, unsigned char c) {
  char escape = kEscapes[c];
  if (escape == 0) {
    *out++ = static_cast<char>(c);
  } else if (escape == 'u') {
    const char six[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
    std::memcpy(out, six, 6);
    out += 6;
  } else {
    out[0] = '\\';
    out[1] = escape;
    out += 2;
  }
  return out;
}

// Escapes text into out, which has room for six bytes per byte of text and
// eight more: eight bytes are copied at a time, up to the first that needs
// an escape.
char* escape_to(char* out, const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::memcpy(out, &w, 8);
    std::uint64_t found = escapes_in(w);
    if (found == 0) {
      out += 8;
      p += 8;
      continue;
    }
    auto plain = static_cast<std::size_t>(std::countr_zero(found) / 8);
    out = escape_byte(out + plain, static_cast<unsigned char>(p[plain]));
    p += plain + 1;
  }
  // The last bytes in one word, padded with a letter (which needs no escape).
  while (p < end) {
    auto left = static_cast<std::size_t>(end - p);
    std::uint64_t w = kOnes * 'a';
    std::memcpy(&w, p, left);
    std::memcpy(out, &w, 8);
    std::uint64_t found = escapes_in(w);
    if (found == 0) return out + left;
    auto plain = static_cast<std::size_t>(std::countr_zero(found) / 8);
    if (plain >= left) return out + left;
    out = escape_byte(out + plain, static_cast<unsigned char>(p[plain]));
    p += plain + 1;
  }
  return out;
}

// Newline and indentation for the deepest level a reader accepts.
constexpr std::size_t kMaxIndent = 2 * kRecursionLimit;
constexpr std::array<char, 1 + kMaxIndent> kNewlineAndSpaces = [] {
  std::array<char, 1 + kMaxIndent> text{};
  text[0] = '\n';
  for (std::size_t i = 1; i < text.size(); ++i) text[i] = ' ';
  return text;
}();

}  // namespace

void append_escaped(std::string& out, std::string_view utf8) {
  std::size_t at = out.size();
  out.resize(at + 6 * utf8.size() + 2 + 8);
  char* begin = out.data();
  char* end = begin + at;
  *end++ = '"';
  end = escape_to(end, utf8.data(), utf8.data() + utf8.size());
  *end++ = '"';
  out.resize(static_cast<std::size_t>(end - begin));
}

GrowingSink::~GrowingSink() { std::free(data_); }

void GrowingSink::write(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    std::size_t capacity = std::max(size_ + bytes.size(), capacity_ + capacity_ / 2 + 4096);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) std::abort();  // as std::string would throw: no text can be made
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Writer::put_long(std::string_view bytes) {
  flush();
  if (bytes.size() > sizeof buffer_) {
    sink_.write(bytes);
    return;
  }
  std::memcpy(buffer_, bytes.data(), bytes.size());
  used_ = bytes.size();
}

void Writer::flush() {
  if (used_ > 0) sink_.write(std::string_view(buffer_, used_));
  used_ = 0;
}

// A string with its quotes, escaped straight into the buffer in pieces
// whose longest escaped form fits.
void Writer::quoted(std::string_view text) {
  put('"');
  escaped(text);
  put('"');
}

void Writer::escaped(std::string_view text) {
  constexpr std::size_t kPiece = (sizeof buffer_ - 8) / 6;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::size_t piece = std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - p));
    if (6 * piece + 8 > sizeof buffer_ - used_) flush();
    char* out = escape_to(buffer_ + used_, p, p + piece);
    used_ = static_cast<std::size_t>(out - buffer_);
    p += piece;
  }
}

void Writer::windows_text(std::string_view wtf8) {
  before_value();
  put('"');
  // In WTF-8 a surrogate is ED A0..BF xx; 0xED is never a continuation byte.
  std::size_t plain = 0;
  for (std::size_t i = 0; i + 2 < wtf8.size(); ++i) {
    if (static_cast<unsigned char>(wtf8[i]) != 0xED ||
        static_cast<unsigned char>(wtf8[i + 1]) < 0xA0)
      continue;
    escaped(wtf8.substr(plain, i - plain));
    const unsigned unit = 0xD000u | ((static_cast<unsigned char>(wtf8[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(wtf8[i + 2]) & 0x3Fu);
    const char six[6] = {'\\',
                         'u',
                         kLowerHexDigits[unit >> 12],
                         kLowerHexDigits[(unit >> 8) & 0xF],
                         kLowerHexDigits[(unit >> 4) & 0xF],
                         kLowerHexDigits[unit & 0xF]};
    put(std::string_view(six, 6));
    i += 2;
    plain = i + 1;
  }
  escaped(wtf8.substr(plain));
  put('"');
  has_value_ = true;
}

void Writer::indent() {
  std::size_t length = 1 + std::min<std::size_t>(2 * static_cast<std::size_t>(depth_), kMaxIndent);
  // The usual depth: one fixed-size copy (a variable-length one is a call).
  constexpr std::size_t kShort = 32;
  if (length <= kShort && sizeof buffer_ - used_ >= kShort) {
    std::memcpy(buffer_ + used_, kNewlineAndSpaces.data(), kShort);
    used_ += length;
    return;
  }
  put(std::string_view(kNewlineAndSpaces.data(), length));
}

// Before a member of an object or an element of an array.
void Writer::element_prefix() {
  if (has_value_) put(',');
  if (style_ == Style::kPretty) indent();
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (depth_ > 0) {
    element_prefix();
  }
}

void Writer::begin_object() {
  before_value();
  put('{');
  ++depth_;
  has_value_ = false;
}

void Writer::end_object() {
  --depth_;
  if (style_ == Style::kPretty && has_value_) indent();
  put('}');
  has_value_ = true;
}

void Writer::begin_array() {
  before_value();
  put('[');
  ++depth_;
  has_value_ = false;
}

void Writer::end_array() {
  --depth_;
  if (style_ == Style::kPretty && has_value_) indent();
  put(']');
  has_value_ = true;
}

void Writer::key(std::string_view key) {
  element_prefix();
  quoted(key);
  put(style_ == Style::kCompact ? std::string_view(":") : std::string_view(": "));
  after_key_ = true;
}

void Writer::plain_key(std::string_view key) {
  element_prefix();
  put('"');
  put(key);
  put(style_ == Style::kCompact ? std::string_view("\":") : std::string_view("\": "));
  after_key_ = true;
}

void Writer::string(std::string_view utf8) {
  before_value();
  quoted(utf8);
  has_value_ = true;
}

template <class Integer>
void Writer::integer(Integer value) {
  before_value();
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  has_value_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) { integer(value); }
void Writer::signed_integer(std::int64_t value) { integer(value); }

void Writer::boolean(bool value) {
  before_value();
  put(value ? std::string_view("true") : std::string_view("false"));
  has_value_ = true;
}

void Writer::null() {
  before_value();
  put("null");
  has_value_ = true;
}

}  // namespace quillmere::json
