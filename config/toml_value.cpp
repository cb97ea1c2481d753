// The value types of TOML documents: integers, date-times, tables, and the
// texts the readers show for found values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/float_text.h"
#include "base/quote.h"
#include "config/toml.h"

namespace quillmere::config::toml {

namespace {

// The shift is done in the unsigned type, where bit 127 is an ordinary bit. The value is 2^127 -
// 1, and adding one to it still fits, which to_i128() relies on for its negative bound.
constexpr unsigned __int128 kI128Max = (static_cast<unsigned __int128>(1) << 127) - 1;

// Fills the buffer from the right, so short values get leading zeros (7 at width 2 gives "07") and
// digits beyond the width are dropped. The width must not exceed the buffer's 8.
void append_digits(std::string& out, unsigned value, int width) {
  char buffer[8];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

}  // namespace

std::optional<std::uint64_t> Integer::to_u64() const {
  if (negative_ || high_ != 0) return std::nullopt;
  return low_;
}

std::optional<std::int64_t> Integer::to_i64() const {
  if (high_ != 0) return std::nullopt;
  if (!negative_) {
    if (low_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(low_);
  }
  // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted here
  // and is the smallest int64_t.
  if (low_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::nullopt;
  // Negates in unsigned arithmetic, as negating 2^63 in the signed type would overflow. For a
  // magnitude of 5, ~5 + 1 is 2^64 - 5, which converts to -5.
  return static_cast<std::int64_t>(~low_ + 1);
}

std::optional<__int128> Integer::to_i128() const {
  unsigned __int128 m = magnitude();
  if (!negative_) {
    if (m > kI128Max) return std::nullopt;
    return static_cast<__int128>(m);
  }
  if (m > kI128Max + 1) return std::nullopt;
  return static_cast<__int128>(~m + 1);
}

// Writes digits backwards from the buffer's end. A 128-bit magnitude has at most 39 digits, so 48
// bytes also hold the sign, and the do-while gives zero its one digit.
std::string Integer::to_string() const {
  char buffer[48];
  char* end = buffer + sizeof buffer;
  char* at = end;
  unsigned __int128 m = magnitude();
  do {
    *--at = static_cast<char>('0' + static_cast<unsigned>(m % 10));
    m /= 10;
  } while (m != 0);
  if (negative_) *--at = '-';
  return std::string(at, end);
}

std::string DateTime::to_string() const {
  std::string out;
  out.reserve(40);
  if (has_date()) {
    append_digits(out, date.year, 4);
    out += '-';
    append_digits(out, date.month, 2);
    out += '-';
    append_digits(out, date.day, 2);
  }
  if (has_time()) {
    if (has_date()) out += 'T';
    append_digits(out, time.hour, 2);
    out += ':';
    append_digits(out, time.minute, 2);
    out += ':';
    append_digits(out, time.second, 2);
    if (time.nanosecond != 0) {
      std::string fraction;
      // Nine digits would overrun append_digits' buffer, so they go in as six and three. 120000000
      // gives "120000" and "000", trimmed to "12"; the nonzero check above guarantees a digit that
      // stops the trimming.
      append_digits(fraction, time.nanosecond / 1000, 6);
      append_digits(fraction, time.nanosecond % 1000, 3);
      while (fraction.back() == '0') fraction.pop_back();
      out += '.';
      out += fraction;
    }
  }
  if (kind == DateTimeKind::OffsetDateTime) {
    if (offset_z) {
      out += 'Z';
    } else {
      int minutes = offset_minutes;
      // The sign is taken before the split into hours and minutes: -30 gives "-00:30", whose zero
      // hour could not carry it.
      out += minutes < 0 ? '-' : '+';
      minutes = std::abs(minutes);
      append_digits(out, static_cast<unsigned>(minutes / 60), 2);
      out += ':';
      append_digits(out, static_cast<unsigned>(minutes % 60), 2);
    }
  }
  return out;
}

Table::Table(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // find() searches by halves and needs this order. Stability keeps entries with equal keys as
  // they were given, so find() returns the earliest.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

const Entry* Table::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::string found_value_text(const Value& value) {
  switch (value.kind()) {
    case Kind::String:
      return "string " + quoted(*value.as_string());
    case Kind::Integer: {
      const Integer& integer = *value.as_integer();
      std::string text = "integer `" + integer.to_string() + "`";
      if (integer.fits_64_bits()) return text;
      // Signed is tried first, so 2^127 - 1 reads "as i128" and 2^127 reads "as u128".
      return text + (integer.to_i128() ? " as i128" : " as u128");
    }
    case Kind::Float:
      return "floating point `" + format_float(*value.as_float()) + "`";
    case Kind::Boolean:
      return *value.as_boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::DateTime:
    case Kind::Table:
      return "map";
    case Kind::Array:
      return "sequence";
    case Kind::Overflow:
      return std::string(value.as_overflow()->message());
  }
  return "map";
}

}  // namespace quillmere::config::toml
