// The compact and pretty writers.
#include <charconv>
#include <cstring>

#include "base/hex.h"
#include "base/json.h"

namespace quillmere::json {
namespace {

// The escape of each byte below 0x20 and of '"' and '\\'; 0 for none, 'u' for
// the six-character form.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return c < 0x20 ? 'u' : 0;
  }
}

template <class Put>
void escape_into(std::string_view text, Put&& put) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char escape = escape_of(static_cast<unsigned char>(text[i]));
    if (escape == 0) continue;
    if (start < i) put(text.substr(start, i - start));
    if (escape == 'u') {
      unsigned char c = static_cast<unsigned char>(text[i]);
      const char six[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
      put(std::string_view(six, 6));
    } else {
      const char two[2] = {'\\', escape};
      put(std::string_view(two, 2));
    }
    start = i + 1;
  }
  if (start < text.size()) put(text.substr(start));
}

}  // namespace

void append_escaped(std::string& out, std::string_view utf8) {
  out += '"';
  escape_into(utf8, [&](std::string_view chunk) { out.append(chunk); });
  out += '"';
}

void Writer::put(std::string_view bytes) {
  if (bytes.size() > sizeof buffer_ - used_) {
    flush();
    if (bytes.size() > sizeof buffer_) {
      sink_.write(bytes);
      return;
    }
  }
  std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void Writer::put(char c) {
  if (used_ == sizeof buffer_) flush();
  buffer_[used_++] = c;
}

void Writer::flush() {
  if (used_ > 0) sink_.write(std::string_view(buffer_, used_));
  used_ = 0;
}

void Writer::indent() {
  for (int i = 0; i < depth_; ++i) put("  ");
}

// Before a member of an object or an element of an array.
void Writer::element_prefix() {
  if (style_ == Style::kCompact) {
    if (has_value_) put(',');
    return;
  }
  put(has_value_ ? std::string_view(",\n") : std::string_view("\n"));
  indent();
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
  if (style_ == Style::kPretty && has_value_) {
    put('\n');
    indent();
  }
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
  if (style_ == Style::kPretty && has_value_) {
    put('\n');
    indent();
  }
  put(']');
  has_value_ = true;
}

void Writer::key(std::string_view key) {
  element_prefix();
  put('"');
  escape_into(key, [&](std::string_view chunk) { put(chunk); });
  put(style_ == Style::kCompact ? std::string_view("\":") : std::string_view("\": "));
  after_key_ = true;
}

void Writer::string(std::string_view utf8) {
  before_value();
  put('"');
  escape_into(utf8, [&](std::string_view chunk) { put(chunk); });
  put('"');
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
