// TOML 1.1.0 documents for the configuration readers: every key and value
// carries its byte span in the text, tables hand out their entries in
// ascending byte order of the keys, integers keep 128 bits and date-times
// keep their kind. A failure is one `Error` value that the readers extend
// (key path, span) and that renders itself with the offending line.
//
//   auto document = toml::parse(text);          // Result<Value, Error>
//   if (!document) return Err(std::move(document).error());
//   for (const toml::Entry& entry : *document->as_table()) {
//     // entry.key, entry.key_span, entry.value (entry.value.span())
//   }
//   ...
//   return Err(toml::Error::at(message, entry.key_span).with_source(text));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quillmere::config::toml {

// Refused beyond this: arrays, inline tables and (dotted) tables together.
inline constexpr std::size_t kMaxDepth = 128;

// Start and end byte offsets of a key or value in the document text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t length() const { return end > start ? end - start : 0; }
  bool operator==(const Span&) const = default;
};

// An integer as written: from -2^127 to 2^128 - 1; wider ones do not parse.
class Integer {
 public:
  constexpr Integer() = default;
  constexpr Integer(std::int64_t value)  // NOLINT: a plain integer is an Integer.
      : negative_(value < 0),
        low_(value < 0 ? ~static_cast<std::uint64_t>(value) + 1
                       : static_cast<std::uint64_t>(value)) {}
  // The sign is dropped for a zero magnitude.
  constexpr Integer(bool negative, unsigned __int128 magnitude)
      : negative_(negative && magnitude != 0),
        low_(static_cast<std::uint64_t>(magnitude)),
        high_(static_cast<std::uint64_t>(magnitude >> 64)) {}

  bool negative() const { return negative_; }
  unsigned __int128 magnitude() const {
    return (static_cast<unsigned __int128>(high_) << 64) | low_;
  }
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;
  std::optional<__int128> to_i128() const;
  // Within the signed or the unsigned 64-bit range.
  bool fits_64_bits() const { return to_i64() || to_u64(); }
  std::string to_string() const;  // decimal, "-" for negatives
  bool operator==(const Integer&) const = default;

 private:
  bool negative_ = false;
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
};

enum class DateTimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

struct Date {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool operator==(const Date&) const = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;       // 0 when the seconds were left out
  std::uint32_t nanosecond = 0;  // digits beyond the ninth are dropped
  bool operator==(const Time&) const = default;
};

struct DateTime {
  DateTimeKind kind = DateTimeKind::LocalDate;
  Date date;  // unless LocalTime
  Time time;  // unless LocalDate
  // OffsetDateTime only: minutes east of UTC, and whether it was written Z.
  std::int16_t offset_minutes = 0;
  bool offset_z = false;

  bool has_date() const { return kind != DateTimeKind::LocalTime; }
  bool has_time() const { return kind != DateTimeKind::LocalDate; }
  // The TOML text form, e.g. "1979-05-27T07:32:00.5-07:00", "07:32:00".
  std::string to_string() const;
  bool operator==(const DateTime&) const = default;
};

// A number beyond its type's range (an integer wider than 128 bits, a float
// beyond the largest double), kept where it was written: the reader that
// reaches it fails with its message, so reading failures come in visiting
// order like every other one.
struct Overflow {
  bool floating = false;
  // "integer number overflowed", "floating-point number overflowed".
  std::string_view message() const;
  bool operator==(const Overflow&) const = default;
};

// Key under which readers see a date-time presented as a table.
inline constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// Value kinds, in the order of the alternatives of `Value::Data`.
enum class Kind : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  DateTime,
  Array,
  Table,
  Overflow
};

class Value;
struct Entry;
namespace detail {
class Parser;
}

using Array = std::vector<Value>;

// A table's entries, each key once, in ascending byte order of the keys.
class Table {
 public:
  using const_iterator = std::vector<Entry>::const_iterator;

  // Out of line, after Entry is complete: a body here would need the
  // entries' type before it is defined.
  Table();
  ~Table();
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;
  // Sorts the entries by key; the keys must differ.
  explicit Table(std::vector<Entry> entries);

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  std::span<const Entry> entries() const;
  const Entry* find(std::string_view key) const;  // binary search

 private:
  friend class detail::Parser;
  std::vector<Entry> entries_;
  std::uint32_t index_ = 0;  // parse-time key index, 0 when none
};

class Value {
 public:
  using Data = std::variant<std::string, Integer, double, bool, DateTime, Array, Table, Overflow>;

  Value() : data_(Table()) {}
  Value(std::string text, Span span = {}) : data_(std::move(text)), span_(span) {}
  Value(const char* text, Span span = {}) : data_(std::string(text)), span_(span) {}
  Value(Integer integer, Span span = {}) : data_(integer), span_(span) {}
  Value(double number, Span span = {}) : data_(number), span_(span) {}
  Value(bool flag, Span span = {}) : data_(flag), span_(span) {}
  Value(DateTime datetime, Span span = {}) : data_(datetime), span_(span) {}
  Value(Array array, Span span = {}) : data_(std::move(array)), span_(span) {}
  Value(Table table, Span span = {}) : data_(std::move(table)), span_(span) {}
  Value(Overflow overflow, Span span = {}) : data_(overflow), span_(span) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  Span span() const { return span_; }
  const Data& data() const { return data_; }

  // The value when it is of that kind, else null.
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const bool* as_boolean() const { return std::get_if<bool>(&data_); }
  const DateTime* as_datetime() const { return std::get_if<DateTime>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Table* as_table() const { return std::get_if<Table>(&data_); }
  const Overflow* as_overflow() const { return std::get_if<Overflow>(&data_); }

 private:
  friend class detail::Parser;
  Data data_;
  Span span_;
  std::uint8_t origin_ = 0;  // how the parser made it; see the parser
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

inline Table::Table() = default;
inline Table::~Table() = default;
inline Table::Table(const Table&) = default;
inline Table::Table(Table&&) noexcept = default;
inline Table& Table::operator=(const Table&) = default;
inline Table& Table::operator=(Table&&) noexcept = default;
inline Table::const_iterator Table::begin() const { return entries_.begin(); }
inline Table::const_iterator Table::end() const { return entries_.end(); }
inline std::size_t Table::size() const { return entries_.size(); }
inline bool Table::empty() const { return entries_.empty(); }
inline std::span<const Entry> Table::entries() const { return entries_; }

// Line and column of an error's span start, as configuration errors carry it.
struct Location {
  std::uint64_t line = 0;    // 1-based, counting line feeds only
  std::uint64_t column = 0;  // 1-based, in characters
  std::uint64_t offset = 0;  // byte offset of the start, at most the text's length
  std::uint64_t length = 0;  // byte length of the span, 0 when it ends before it starts
  bool operator==(const Location&) const = default;
};

// A parse or reading failure: the message, where it is, and the keys from
// the root down to the failing entry (array elements add nothing).
struct Error {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> key_path;
  std::optional<std::string> source;  // the document text, for rendering

  static Error at(std::string message, Span span);

  // On the way out of a table entry: the key goes in front of the path and
  // the value's span is taken when the failure has none yet.
  Error& in_entry(std::string key, Span value_span);
  Error& in_key(std::string key);
  Error& place(Span span);  // only when no span yet
  Error& with_source(std::string_view text);

  // Needs a span; uses the attached source, or `text` when given.
  std::optional<Location> location() const;
  std::optional<Location> location(std::string_view text) const;

  // With span and source the five-line form ("TOML parse error at line {},
  // column {}", gutter, the line, carets, message); else the message and,
  // with a key path, "in `a.b`". Every line ends in a newline.
  std::string display() const;
};

// Parses a whole document. The result is a table spanning the text; a
// failure carries the text as its source.
Result<Value, Error> parse(std::string_view text);

// The found-value text of messages such as "invalid type: {}, expected {}":
// "boolean `true`", "integer `5`", "integer `{}` as i128" / "as u128",
// "floating point `2000.0`", "string \"x\"", "map" (tables, date-times),
// "sequence".
std::string found_value_text(const Value& value);

// The failure of reading an overflowed number, at its span; nothing for any
// other value.
std::optional<Error> overflow_error(const Value& value);

}  // namespace quillmere::config::toml
