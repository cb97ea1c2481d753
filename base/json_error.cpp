// The reader's message texts, and how found values are named inside them.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/float_text.h"
#include "base/json.h"
#include "base/quote.h"

namespace quillmere::json {
namespace {

// Indexed by the numeric value of ErrorCode. The enumerators and these texts expand from the same
// row list, so a row added or moved there keeps both in step. The kMessage row holds slot 0 with
// an empty text.
constexpr std::string_view kCodeTexts[] = {QM_JSON_ERROR_CODES(QM_KIND_TEXT)};

// Record-level templates.
constexpr std::string_view kMissingField = "missing field `{}`";
constexpr std::string_view kDuplicateField = "duplicate field `{}`";
constexpr std::string_view kInvalidLength = "invalid length {}, expected {}";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";
constexpr std::string_view kUnknownVariant = "unknown variant `{}`, expected {}";

// Walks the format once and copies it, putting `a` at the first `{}` and `b` at a later one.
// Inserted text is not scanned again, so a found text that itself contains `{}` can't shift the
// arguments. With "invalid length {}, expected {}", "3" and "a map" give "invalid length 3,
// expected a map".
std::string fill2(std::string_view format, std::string_view a, std::string_view b = {}) {
  std::string out;
  out.reserve(format.size() + a.size() + b.size());
  int filled = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      out += filled++ == 0 ? a : b;
      // Steps over the closing brace; the loop's own increment passes the opening one.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  return kCodeTexts[static_cast<std::size_t>(code)];
}

std::string Unexpected::display() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::kSigned:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::kFloat:
      return "floating point `" + format_float(float_value) + "`";
    case Kind::kString:
      return "string " + quoted(string);  // found texts are valid UTF-8
    case Kind::kSeq:
      return "sequence";
    case Kind::kMap:
      return "map";
    case Kind::kWideInteger:
      // The digits are shown as they were kept, since no 64-bit field could hold the number.
      return "integer `" + std::string(string) + "`";
  }
  // Reached only when `kind` holds none of the enumerators; the switch has no default.
  return {};
}

std::string Error::text() const {
  if (code == ErrorCode::kMessage) return message;
  return std::string(error_code_text(code));
}

std::string debug_value(const Error& error) {
  return "Error { message: " + quoted(error.text()) + ", line: " + std::to_string(error.line) +
         ", column: " + std::to_string(error.column) + " }";
}

std::string debug_tuple(const Error& error) {
  return "Error(" + quoted(error.text()) + ", line: " + std::to_string(error.line) +
         ", column: " + std::to_string(error.column) + ")";
}

std::string Error::display() const {
  std::string out = text();
  if (placed()) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
  return out;
}

Error Error::custom(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

Error Error::missing_field(std::string_view field) { return custom(fill2(kMissingField, field)); }

Error Error::duplicate_field(std::string_view field) {
  return custom(fill2(kDuplicateField, field));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  // The temporary string from to_string lives until the full expression ends, so the view fill2
  // takes of it stays valid.
  return custom(fill2(kInvalidLength, std::to_string(length), expected));
}

Error Error::invalid_type(const Unexpected& found, std::string_view expected) {
  return custom(fill2(kInvalidType, found.display(), expected));
}

Error Error::invalid_value(const Unexpected& found, std::string_view expected) {
  return custom(fill2(kInvalidValue, found.display(), expected));
}

// The found text goes in raw between backticks, without the quoting that Unexpected::display()
// gives strings. An empty `names` leaves nothing after "expected ".
Error Error::unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string list;
  // Exactly two names are joined by "or" without "one of"; a single name falls to the loop and
  // stands alone.
  if (names.size() == 2) {
    list.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    if (names.size() > 2) list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) list += ", ";
      list += "`";
      list += names[i];
      list += "`";
    }
  }
  return custom(fill2(kUnknownVariant, found, list));
}

std::string StructShape::expecting() const {
  std::string out(kind);
  out += ' ';
  out += name;
  return out;
}

// Counts each declared field, including those that may be missing.
std::string StructShape::expecting_with_length() const {
  std::string out = expecting();
  out += " with ";
  out += std::to_string(fields.size());
  out += fields.size() == 1 ? " element" : " elements";
  return out;
}

}  // namespace quillmere::json
