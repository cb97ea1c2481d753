// The strict JSON reader. A syntax error is told at the offending byte: either
// the byte just consumed or the one about to be (peek_error), as each step
// below chooses. A record-level error (missing field, invalid type, ...) is
// made without a position and takes the one where the innermost enclosing
// read stopped, after that read has consumed its closing bracket.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "base/hex.h"
#include "base/json.h"
#include "base/json_arena.h"
#include "base/native_string.h"
#include "base/utf8.h"

namespace quillmere::json {
namespace {

// The largest size_t, which no index into a list of names can reach; find_name and find_field
// return it for an unknown name.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Holds 1e0 to 1e308, the powers of ten a double can represent as finite values. Each entry is
// parsed from its text rather than multiplied up from the one before, so rounding errors do not
// pile up along the table. It is built once, on the first call.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      char text[8];
      int n = std::snprintf(text, sizeof text, "1e%d", i);
      std::from_chars(text, text + n, t[static_cast<std::size_t>(i)]);
    }
    return t;
  }();
  return table;
}

std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return kNotFound;
}

// The index returned is also the bit in read_struct's mask and the number handed to the visitor.
std::size_t find_field(const StructShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].name == key) return i;
  return kNotFound;
}

// A number as the scanner found it: an integer that fits, or a double.
struct Number {
  // Tells which one of u, i and f holds the number; the other two stay zero. It has no default, so
  // whoever builds a Number must set it.
  enum class Kind { kUnsigned, kSigned, kFloat } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const {
    switch (kind) {
      case Kind::kUnsigned:
        return Unexpected::unsigned_integer(u);
      case Kind::kSigned:
        return Unexpected::signed_integer(i);
      case Kind::kFloat:
        break;
    }
    return Unexpected::floating(f);
  }
  Value value() const {
    switch (kind) {
      case Kind::kUnsigned:
        return Value::unsigned_integer(u);
      case Kind::kSigned:
        return Value::signed_integer(i);
      case Kind::kFloat:
        break;
    }
    return Value::floating(f);
  }
};

// An unsigned target of `max` named `name` ("u32"): what a number becomes.
JsonResult<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view name) {
  // Errors leave here without a position; read_unsigned places them. An integer outside the range
  // is an invalid value, while a double is an invalid type even when it is whole: for "u8", 300
  // gives the first and 1.0 the second.
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u <= max) return n.u;
      return Err(Error::invalid_value(Unexpected::unsigned_integer(n.u), name));
    case Number::Kind::kSigned:
      // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
      // parse_number makes kSigned just for numbers below zero, so those end in the error below.
      if (n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max)
        return static_cast<std::uint64_t>(n.i);
      return Err(Error::invalid_value(Unexpected::signed_integer(n.i), name));
    case Number::Kind::kFloat:
      break;
  }
  return Err(Error::invalid_type(Unexpected::floating(n.f), name));
}

// An unsigned number passes up to 9223372036854775807. An integer below the i64 range has already
// become a double in parse_number, so it is refused as a wrong type and not as a wrong value.
JsonResult<std::int64_t> to_signed(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(n.u);
      return Err(Error::invalid_value(Unexpected::unsigned_integer(n.u), "i64"));
    case Number::Kind::kSigned:
      return n.i;
    case Number::Kind::kFloat:
      break;
  }
  return Err(Error::invalid_type(Unexpected::floating(n.f), "i64"));
}

// Both steps have run by now, so the second has already moved the reader even when the first one's
// error is the one returned.
Status combine(Status ret, Status end) { return ret ? end : ret; }

}  // namespace

// The scanner over one Reader's input.
class ReaderAccess {
 public:
  // Position, scratch buffer and remaining depth live in the Reader, not here. That is why each
  // public read can make its own short-lived access, and why a visitor may start further reads on
  // the same Reader in the middle of a container.
  explicit ReaderAccess(Reader& r) : r_(r), data_(r.input_) {}

  // The string read is a Windows text (Reader::read_windows_text).
  bool windows_text_ = false;

  // --- positions and errors

  Error error_at(ErrorCode code, std::size_t i) const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
      if (data_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    }
    Error e;
    e.code = code;
    e.line = line;
    e.column = i - start_of_line;
    return e;
  }
  // The column is that of the last byte consumed, counted from 1.
  Error error(ErrorCode code) const { return error_at(code, r_.index_); }
  // Points at the byte about to be read, one further than error(). At the end of the input there
  // is no such byte, and the clamp keeps the position on the last one.
  Error peek_error(ErrorCode code) const {
    return error_at(code, std::min(data_.size(), r_.index_ + 1));
  }
  // An error that already has a position passes through unchanged, so the innermost read that
  // placed it decides and outer reads may call this again without moving it.
  Error fix(Error e) const {
    if (e.placed()) return e;
    Error at = error(e.code);
    e.line = at.line;
    e.column = at.column;
    return e;
  }

  // --- bytes

  int peek() const {
    // The cast keeps bytes from 0x80 up positive; as plain chars they could be negative and be
    // mistaken for the -1 that marks the end.
    return r_.index_ < data_.size() ? static_cast<unsigned char>(data_[r_.index_]) : -1;
  }
  // Folds the end of the input into 0, which matches no digit, sign or letter the callers compare
  // with. Where the end needs its own error, peek() is used instead.
  int peek_or_null() const { return std::max(peek(), 0); }
  // Does not check for the end: call it after a peek has shown that a byte is there.
  void eat() { ++r_.index_; }
  int next() {
    int c = peek();
    if (c >= 0) ++r_.index_;
    return c;
  }
  // The next byte that is not white space, or -1 at the end. Indentation
  // runs are passed eight spaces at a time.
  int parse_whitespace() {
    const char* p = data_.data();
    std::size_t n = data_.size();
    std::size_t i = r_.index_;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) {
        // The byte found is left unconsumed, so the caller can dispatch on it and peek_error
        // points at it.
        r_.index_ = i;
        return c;
      }
      ++i;
      // Tried after each white byte. For a newline and 20 spaces the newline is passed alone, then
      // two words of 8, and the last 4 spaces go one at a time. memcpy allows the load at an
      // unaligned address, and i never passes n, so n - i cannot wrap.
      while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0x2020202020202020ull) break;
        i += 8;
      }
    }
    r_.index_ = i;
    return -1;
  }

  // The count is lowered before it is tested, so a remaining depth of 3 lets two brackets open and
  // refuses the third. Callers enter before eating the bracket, which makes the error point at the
  // bracket itself.
  Status enter() {
    if (--r_.remaining_depth_ == 0) return Err(peek_error(ErrorCode::kRecursionLimitExceeded));
    return {};
  }
  void leave() { ++r_.remaining_depth_; }

  // The caller has eaten the first letter and passes the rest. What follows the word is not looked
  // at: in "nullx" the null is accepted and the x is left for the next step to refuse.
  Status parse_ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next();
      if (c < 0) return Err(error(ErrorCode::kEofWhileParsingValue));
      if (c != static_cast<unsigned char>(expected))
        return Err(error(ErrorCode::kExpectedSomeIdent));
    }
    return {};
  }

  // --- numbers

  static bool overflows(std::uint64_t a, std::uint64_t digit) {
    // Whether a * 10 + digit would exceed 64 bits, decided before multiplying because a wrapped
    // product can look like a valid one. kMax / 10 is 1844674407370955161 and kMax % 10 is 5, so
    // that prefix may still take a 5 but not a 6.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return a >= kMax / 10 && (a > kMax / 10 || digit > kMax % 10);
  }

  // Reads from the first digit on; a minus sign has been eaten by the caller and arrives as
  // `positive` being false.
  JsonResult<Number> parse_integer(bool positive) {
    int c = next();
    if (c < 0) return Err(error(ErrorCode::kEofWhileParsingValue));
    if (c == '0') {
      // A zero must stand alone before the point or exponent: 0.5 is fine, while 01 is refused at
      // the 1.
      int n = peek_or_null();
      if (n >= '0' && n <= '9') return Err(peek_error(ErrorCode::kInvalidNumber));
      return parse_number(positive, 0);
    }
    if (c < '1' || c > '9') return Err(error(ErrorCode::kInvalidNumber));
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      int d = peek_or_null();
      if (d < '0' || d > '9') return parse_number(positive, significand);
      std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      if (overflows(significand, digit)) {
        // The digit that does not fit has not been eaten, so parse_long_integer meets it again and
        // counts it.
        QM_ASSIGN_OR_RETURN(double f, parse_long_integer(positive, significand));
        return Number{.kind = Number::Kind::kFloat, .f = f};
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  // Called with the whole integer part read, on the byte after it. A point or exponent makes the
  // result a double even when its value is whole.
  JsonResult<Number> parse_number(bool positive, std::uint64_t significand) {
    int c = peek_or_null();
    if (c == '.') {
      QM_ASSIGN_OR_RETURN(double f, parse_decimal(positive, significand, 0));
      return Number{.kind = Number::Kind::kFloat, .f = f};
    }
    if (c == 'e' || c == 'E') {
      QM_ASSIGN_OR_RETURN(double f, parse_exponent(positive, significand, 0));
      return Number{.kind = Number::Kind::kFloat, .f = f};
    }
    if (positive) return Number{.kind = Number::Kind::kUnsigned, .u = significand};
    // Negated as unsigned, where wrapping is defined. For 5 the cast gives -5, and for
    // 9223372036854775808 it gives the i64 minimum. For 9223372036854775809 it gives
    // 9223372036854775807, and that missing minus sign is how the test below detects a number out
    // of range.
    std::int64_t negated = static_cast<std::int64_t>(0 - significand);
    // -0 and values below the i64 range become doubles.
    if (negated >= 0)
      return Number{.kind = Number::Kind::kFloat, .f = -static_cast<double>(significand)};
    return Number{.kind = Number::Kind::kSigned, .i = negated};
  }

  JsonResult<double> parse_long_integer(bool positive, std::uint64_t significand) {
    // Counts the digits dropped from the integer part, each worth a factor of ten.
    // 18446744073709551616 arrives with 1844674407370955161 and one digit left, so it becomes
    // 1844674407370955161 times 10 to the 1.
    int exponent = 0;
    for (;;) {
      int c = peek_or_null();
      if (c >= '0' && c <= '9') {
        eat();
        ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return f64_from_parts(positive, significand, exponent);
      }
    }
  }

  JsonResult<double> parse_decimal(bool positive, std::uint64_t significand, int exponent_before) {
    eat();
    // Goes down by one for each fraction digit taken into the significand. 12.34 becomes 1234 with
    // -2, that is 1234 / 100.
    int exponent_after = 0;
    for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // The fraction digits from here on are too small to matter to a double and are dropped.
      // Lying after the point, they do not change the exponent, unlike those dropped in
      // parse_long_integer.
      if (overflows(significand, digit))
        return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
      eat();
      significand = significand * 10 + digit;
      --exponent_after;
    }
    // No digit followed the point. "1.x" is an invalid number at the x, and "1." at the end of the
    // input is an unexpected end.
    if (exponent_after == 0) {
      if (peek() >= 0) return Err(peek_error(ErrorCode::kInvalidNumber));
      return Err(peek_error(ErrorCode::kEofWhileParsingValue));
    }
    int exponent = exponent_before + exponent_after;
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }

  JsonResult<double> parse_exponent(bool positive, std::uint64_t significand, int starting) {
    eat();
    bool positive_exponent = true;
    int sign = peek_or_null();
    if (sign == '+') {
      eat();
    } else if (sign == '-') {
      eat();
      positive_exponent = false;
    }
    int c = next();
    if (c < 0) return Err(error(ErrorCode::kEofWhileParsingValue));
    if (c < '0' || c > '9') return Err(error(ErrorCode::kInvalidNumber));
    std::int32_t exp = c - '0';
    for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) {
      eat();
      std::int32_t digit = d - '0';
      constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
      // The test of overflows() for a 32-bit exponent: 2147483647 is still taken, while one more
      // goes to parse_exponent_overflow with its last digit already eaten.
      if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10))
        return parse_exponent_overflow(positive, significand == 0, positive_exponent);
      exp = exp * 10 + digit;
    }
    // Worked out in 64 bits, since a starting exponent of -5 and a written one of -2147483647 add
    // up to less than 32 bits hold. Clamping does not change the outcome: at either limit the
    // result is already zero or out of range.
    std::int64_t final_exponent = positive_exponent ? static_cast<std::int64_t>(starting) + exp
                                                    : static_cast<std::int64_t>(starting) - exp;
    final_exponent =
        std::clamp<std::int64_t>(final_exponent, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
    return f64_from_parts(positive, significand, static_cast<std::int32_t>(final_exponent));
  }

  JsonResult<double> parse_exponent_overflow(bool positive, bool zero_significand,
                                             bool positive_exponent) {
    // A huge positive exponent is out of range unless the significand is zero. In the other cases,
    // such as 0e99999999999 or 1e-99999999999, the value is zero with the sign kept, and the
    // remaining digits must still be eaten so that the number ends where its text does.
    if (!zero_significand && positive_exponent) return Err(error(ErrorCode::kNumberOutOfRange));
    for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) eat();
    return positive ? 0.0 : -0.0;
  }

  JsonResult<double> parse_decimal_overflow(bool positive, std::uint64_t significand,
                                            int exponent) {
    // Passes the fraction digits that no longer fit; an exponent may still follow them and has to
    // be applied.
    for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) eat();
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }

  JsonResult<double> f64_from_parts(bool positive, std::uint64_t significand,
                                    std::int32_t exponent) {
    // Scales the significand by a power of ten, in one step where the table reaches and in several
    // for very negative exponents.
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    std::int64_t e = exponent;
    for (;;) {
      std::uint64_t magnitude = static_cast<std::uint64_t>(e < 0 ? -e : e);
      if (magnitude < pow10.size()) {
        if (e >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) return Err(error(ErrorCode::kNumberOutOfRange));
        } else {
          f /= pow10[magnitude];
        }
        break;
      }
      // Zero stays zero however it is scaled, so 0e400 is 0 and not out of range. This also ends
      // the loop early once repeated division has brought the value down to nothing.
      if (f == 0) break;
      // The significand is at least 1 here, and 1e309 is already more than a double can hold.
      if (e >= 0) return Err(error(ErrorCode::kNumberOutOfRange));
      // Brings the exponent within reach of the table. 1e-320 is first divided by 1e308, which
      // leaves -12, and then by 1e12, giving a subnormal number instead of zero.
      f /= 1e308;
      e += 308;
    }
    return positive ? f : -f;
  }

  // --- strings

  // Moves past bytes that need no attention inside a string (eight at a
  // time while none of them is a quote, a backslash or a control byte);
  // returns whether any byte passed had its high bit set.
  bool skip_to_escape() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    // Sets the high bit of each zero byte. A borrow can also mark a byte above a zero one, but not
    // below it, so the lowest mark is exact, and that is the one used.
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const char* p = data_.data();
    std::size_t i = r_.index_;
    std::size_t n = data_.size();
    std::uint64_t high = 0;
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // XOR with a repeated quote or backslash turns the matching bytes into zeros for has_zero.
      // The last term marks bytes below 0x20, with ~w keeping those from 0x80 up out of it.
      std::uint64_t stop = has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
                           ((w - kOnes * 0x20) & ~w & kHighs);
      // (Bytes after the stop may count as non-ASCII: that only asks for the check.)
      high |= w;
      if (stop != 0) {
        // A mark sits in bit 7 of its byte, so a lowest mark at bit 31 means byte 31 / 8 = 3. This
        // takes the lowest byte of the word to be the first in memory, as on little-endian
        // machines.
        r_.index_ = i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
        return (high & kHighs) != 0;
      }
      i += 8;
    }
    bool non_ascii = (high & kHighs) != 0;
    // The last stretch of fewer than eight bytes, with the same stops as above. If none is found
    // the index ends at the size of the input, which callers test for before reading a byte.
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++i;
    }
    r_.index_ = i;
    return non_ascii;
  }

  JsonResult<std::uint16_t> decode_hex_escape() {
    // With fewer than four bytes left the index jumps to the end, so the error is placed there
    // whatever those bytes are.
    if (data_.size() - r_.index_ < 4) {
      r_.index_ = data_.size();
      return Err(error(ErrorCode::kEofWhileParsingString));
    }
    int value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(
          static_cast<unsigned char>(data_[r_.index_ + static_cast<std::size_t>(k)]));
      // A bad digit does not stop the loop: the four bytes are consumed first, so the error stands
      // at the last of them. The mask keeps the -1 of a bad digit from making the value negative,
      // and the value is then thrown away.
      if (h < 0) valid = false;
      value = (value << 4) | (h & 0xF);
    }
    r_.index_ += 4;
    if (!valid) return Err(error(ErrorCode::kInvalidEscape));
    return static_cast<std::uint16_t>(value);
  }

  // Fills `eof` just when it returns -1; otherwise the caller's error stays untouched.
  int next_or_eof(Error& eof) {
    int c = next();
    if (c < 0) eof = error(ErrorCode::kEofWhileParsingString);
    return c;
  }

  // The backslash has been eaten. Appends the decoded bytes to `out`, while ignore_escape accepts
  // the same letters without decoding; a letter added to one belongs in the other.
  Status parse_escape(std::string& out) {
    Error eof;
    int c = next_or_eof(eof);
    if (c < 0) return Err(eof);
    switch (c) {
      case '"':
        out += '"';
        return {};
      case '\\':
        out += '\\';
        return {};
      case '/':
        out += '/';
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'u':
        return parse_unicode_escape(out);
      default:
        return Err(error(ErrorCode::kInvalidEscape));
    }
  }

  // Whether the escape of a trailing surrogate comes next.
  bool trailing_escape_follows() const {
    // Looks ahead without moving the index, so a sequence that turns out not to be a trailing
    // surrogate is left to be read as an ordinary escape.
    const std::size_t i = r_.index_;
    if (data_.size() - i < 6 || data_[i] != '\\' || data_[i + 1] != 'u') return false;
    int value = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int h = hex_digit_value(static_cast<unsigned char>(data_[i + k]));
      if (h < 0) return false;
      value = (value << 4) | h;
    }
    return value >= 0xDC00 && value <= 0xDFFF;
  }

  // Texts must come out as UTF-8: a surrogate escape must be a leading one
  // followed at once by a trailing one. A Windows text may hold either alone.
  Status parse_unicode_escape(std::string& out) {
    QM_ASSIGN_OR_RETURN(std::uint16_t n, decode_hex_escape());
    // Set when a Windows text has a trailing surrogate with no leading one before it, or a leading
    // one with no trailing one after it. Values above 0xDFFF are covered too, which makes no
    // difference as they are appended either way.
    const bool alone = windows_text_ && (n >= 0xDC00 || !trailing_escape_follows());
    if (n >= 0xDC00 && n <= 0xDFFF && !alone)
      return Err(error(ErrorCode::kLoneLeadingSurrogateInHexEscape));
    if (n < 0xD800 || n > 0xDFFF || alone) {
      append_wtf8(out, n);
      return {};
    }
    if (peek() < 0) return Err(error(ErrorCode::kEofWhileParsingString));
    // The offending byte is eaten before the error is made, because error() points at the last
    // byte consumed.
    if (peek() != '\\') {
      eat();
      return Err(error(ErrorCode::kUnexpectedEndOfHexEscape));
    }
    eat();
    if (peek() < 0) return Err(error(ErrorCode::kEofWhileParsingString));
    if (peek() != 'u') {
      eat();
      return Err(error(ErrorCode::kUnexpectedEndOfHexEscape));
    }
    eat();
    QM_ASSIGN_OR_RETURN(std::uint16_t n2, decode_hex_escape());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return Err(error(ErrorCode::kLoneLeadingSurrogateInHexEscape));
    append_wtf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u);
    return {};
  }

  // The string after its opening quote. The result views the input when the
  // string has no escape, else the reader's scratch buffer.
  JsonResult<std::string_view> parse_str() {
    // A result that views this buffer lasts until the next parse_str or ignore_value clears it, so
    // callers must use or copy the text before reading on.
    std::string& scratch = r_.scratch_;
    scratch.clear();
    // Start of the raw stretch not yet copied; it moves behind each escape, and a string without
    // escapes is never copied here.
    std::size_t start = r_.index_;
    bool copied = false;
    // Escapes decode to whole UTF-8 sequences: only raw bytes need checking.
    bool non_ascii = false;
    for (;;) {
      non_ascii |= skip_to_escape();
      if (r_.index_ == data_.size()) return Err(error(ErrorCode::kEofWhileParsingString));
      char c = data_[r_.index_];
      if (c == '"') {
        const std::string_view raw = data_.substr(start, r_.index_ - start);
        std::string_view result = raw;
        if (copied) {
          scratch.append(raw);
          result = scratch;
        }
        eat();
        // A Windows text's escapes may decode to what is not UTF-8: its raw
        // stretches are checked one by one instead.
        if (non_ascii && !utf8::is_valid(windows_text_ ? raw : result))
          return Err(error(ErrorCode::kInvalidUnicodeCodePoint));
        return result;
      }
      if (c == '\\') {
        const std::string_view raw = data_.substr(start, r_.index_ - start);
        // A lone surrogate written by append_wtf8 would fail the check, so the raw bytes are
        // judged before they are joined with decoded ones. non_ascii stays set once a high byte
        // was seen, so later stretches may be checked without need but are not missed.
        if (windows_text_ && non_ascii && !utf8::is_valid(raw))
          return Err(error(ErrorCode::kInvalidUnicodeCodePoint));
        scratch.append(raw);
        copied = true;
        eat();
        // The escapes of a path (\\) and of quotes, without the general decoder.
        char simple = r_.index_ < data_.size() ? data_[r_.index_] : 0;
        if (simple == '\\' || simple == '"') {
          scratch.push_back(simple);
          eat();
        } else {
          QM_RETURN_IF_ERROR(parse_escape(scratch));
        }
        start = r_.index_;
        continue;
      }
      eat();
      return Err(error(ErrorCode::kControlCharacterWhileParsingString));
    }
  }

  Status ignore_escape() {
    Error eof;
    int c = next_or_eof(eof);
    if (c < 0) return Err(eof);
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return {};
      case 'u': {
        // Any four hex digits: a skipped text is never decoded.
        auto unit = decode_hex_escape();
        if (!unit) return Err(std::move(unit).error());
        return {};
      }
      default:
        return Err(error(ErrorCode::kInvalidEscape));
    }
  }

  // Finds the end of a string without decoding it or checking its UTF-8, so a skipped string may
  // hold bytes that parse_str refuses.
  Status ignore_str() {
    for (;;) {
      skip_to_escape();
      if (r_.index_ == data_.size()) return Err(error(ErrorCode::kEofWhileParsingString));
      char c = data_[r_.index_];
      if (c == '"') {
        eat();
        return {};
      }
      if (c == '\\') {
        eat();
        QM_RETURN_IF_ERROR(ignore_escape());
        continue;
      }
      return Err(error(ErrorCode::kControlCharacterWhileParsingString));
    }
  }

  Status ignore_exponent() {
    eat();
    int sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    // The end of the input becomes 0 and so an invalid number, where parse_exponent reports an
    // unexpected end instead.
    int c = std::max(next(), 0);
    if (c < '0' || c > '9') return Err(error(ErrorCode::kInvalidNumber));
    // The exponent is not evaluated, so 1e400 can be skipped although reading it is out of range.
    for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) eat();
    return {};
  }

  Status ignore_decimal() {
    eat();
    bool digit = false;
    for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) {
      eat();
      digit = true;
    }
    if (!digit) return Err(peek_error(ErrorCode::kInvalidNumber));
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return {};
  }

  // Accepts the grammar of parse_integer without computing a value. The two must stop at the same
  // byte for a valid number, or a skipped value and a read one would leave the reader in different
  // places.
  Status ignore_integer() {
    int c = std::max(next(), 0);
    if (c == '0') {
      int d = peek_or_null();
      if (d >= '0' && d <= '9') return Err(peek_error(ErrorCode::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
      for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) eat();
    } else {
      return Err(error(ErrorCode::kInvalidNumber));
    }
    int n = peek_or_null();
    if (n == '.') return ignore_decimal();
    if (n == 'e' || n == 'E') return ignore_exponent();
    return {};
  }

  // Skips a value of any depth with an explicit stack of open brackets (the
  // reader's scratch buffer), so no input can exhaust the call stack.
  Status ignore_value() {
    // Clearing the buffer ends the life of a key that parse_str left there, so the key must be
    // dealt with before its value is skipped.
    std::string& stack = r_.scratch_;
    stack.clear();
    int enclosing = 0;  // the innermost open bracket, or 0
    for (;;) {
      int peeked = parse_whitespace();
      int frame = 0;
      switch (peeked) {
        case -1:
          return Err(peek_error(ErrorCode::kEofWhileParsingValue));
        case 'n':
          eat();
          QM_RETURN_IF_ERROR(parse_ident("ull"));
          break;
        case 't':
          eat();
          QM_RETURN_IF_ERROR(parse_ident("rue"));
          break;
        case 'f':
          eat();
          QM_RETURN_IF_ERROR(parse_ident("alse"));
          break;
        case '-':
          eat();
          QM_RETURN_IF_ERROR(ignore_integer());
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          QM_RETURN_IF_ERROR(ignore_integer());
          break;
        case '"':
          eat();
          QM_RETURN_IF_ERROR(ignore_str());
          break;
        case '[':
        case '{':
          // The bracket opened here becomes the frame, so the one around it moves to the stack.
          // Keeping the innermost bracket in a variable spares the stack for values that are not
          // nested.
          if (enclosing != 0) stack.push_back(static_cast<char>(enclosing));
          enclosing = 0;
          eat();
          frame = peeked;
          break;
        default:
          return Err(peek_error(ErrorCode::kExpectedSomeValue));
      }

      // False right after an opening bracket, where a comma would have no element before it, and
      // true once a value has ended.
      bool accept_comma;
      if (frame != 0) {
        accept_comma = false;
      } else if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
        accept_comma = true;
      } else if (!stack.empty()) {
        frame = static_cast<unsigned char>(stack.back());
        stack.pop_back();
        accept_comma = true;
      } else {
        return {};
      }

      // Closes as many brackets as follow one another. In [1,[2]] the 2 is followed by the inner
      // close, which pops the outer bracket from the stack, and then by the outer close, which
      // finds the stack empty and ends the skip.
      for (;;) {
        int c = parse_whitespace();
        if (c == ',' && accept_comma) {
          // Leaves for the next element or key. A closing bracket after the comma is refused
          // there, since it starts neither a value nor a key.
          eat();
          break;
        }
        bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
        if (!closes) {
          if (c < 0) {
            return Err(peek_error(frame == '[' ? ErrorCode::kEofWhileParsingList
                                               : ErrorCode::kEofWhileParsingObject));
          }
          // After a value just a comma or the matching close may come. After an opening bracket
          // another byte starts the first member, so the loop is left with that byte unconsumed.
          if (accept_comma) {
            return Err(peek_error(frame == '[' ? ErrorCode::kExpectedListCommaOrEnd
                                               : ErrorCode::kExpectedObjectCommaOrEnd));
          }
          break;
        }
        eat();
        if (stack.empty()) return {};
        frame = static_cast<unsigned char>(stack.back());
        stack.pop_back();
        accept_comma = true;
      }

      // Inside an object a key and its colon come before the value, so they are passed here and
      // the next round starts at the value, as it does in an array.
      if (frame == '{') {
        int c = parse_whitespace();
        if (c == '"') {
          eat();
        } else if (c < 0) {
          return Err(peek_error(ErrorCode::kEofWhileParsingObject));
        } else {
          return Err(peek_error(ErrorCode::kKeyMustBeAString));
        }
        QM_RETURN_IF_ERROR(ignore_str());
        c = parse_whitespace();
        if (c == ':') {
          eat();
        } else if (c < 0) {
          return Err(peek_error(ErrorCode::kEofWhileParsingObject));
        } else {
          return Err(peek_error(ErrorCode::kExpectedColon));
        }
      }
      if (enclosing != 0) stack.push_back(static_cast<char>(enclosing));
      enclosing = frame;
    }
  }

  // --- structure

  // A wrong kind of value where `expected` was wanted: the scalar is read
  // (its own syntax errors win) and named in the message.
  Error peek_invalid_type(std::string_view expected) {
    Error e;
    switch (peek_or_null()) {
      case 'n': {
        eat();
        if (auto s = parse_ident("ull"); !s) return std::move(s).error();
        e = Error::invalid_type(Unexpected::null(), expected);
        break;
      }
      case 't': {
        eat();
        if (auto s = parse_ident("rue"); !s) return std::move(s).error();
        e = Error::invalid_type(Unexpected::boolean_value(true), expected);
        break;
      }
      case 'f': {
        eat();
        if (auto s = parse_ident("alse"); !s) return std::move(s).error();
        e = Error::invalid_type(Unexpected::boolean_value(false), expected);
        break;
      }
      case '-': {
        eat();
        auto n = parse_integer(false);
        if (!n) return std::move(n).error();
        e = Error::invalid_type(n->unexpected(), expected);
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        auto n = parse_integer(true);
        if (!n) return std::move(n).error();
        e = Error::invalid_type(n->unexpected(), expected);
        break;
      }
      case '"': {
        eat();
        // The string is read in full, so the message can quote it and a malformed one is reported
        // as the syntax error it is.
        auto s = parse_str();
        if (!s) return std::move(s).error();
        e = Error::invalid_type(Unexpected::string_value(*s), expected);
        break;
      }
      // A container is named by its kind and not read; its bracket stays unconsumed, and the error
      // is placed on the byte before it.
      case '[':
        e = Error::invalid_type(Unexpected::seq(), expected);
        break;
      case '{':
        e = Error::invalid_type(Unexpected::map(), expected);
        break;
      default:
        return peek_error(ErrorCode::kExpectedSomeValue);
    }
    return fix(std::move(e));
  }

  Status parse_object_colon() {
    int c = parse_whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    if (c < 0) return Err(peek_error(ErrorCode::kEofWhileParsingObject));
    return Err(peek_error(ErrorCode::kExpectedColon));
  }

  // Before each member of an object: false at its end, else the key.
  JsonResult<bool> next_key(bool& first, std::string_view& key) {
    int c = parse_whitespace();
    // The brace is not consumed: end_map does that once the body has returned. has_next_element
    // leaves the closing bracket to end_seq in the same way.
    if (c == '}') return false;
    if (c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (c >= 0) {
      // Members after the first need a comma. For the first, the byte goes on to the key test
      // below, so a comma right after the brace is refused as not being a key.
      if (!first) return Err(peek_error(ErrorCode::kExpectedObjectCommaOrEnd));
      first = false;
    } else {
      return Err(peek_error(ErrorCode::kEofWhileParsingObject));
    }
    if (c == '"') {
      eat();
      // The key may view the scratch buffer and is good until the next string is read or value
      // skipped.
      QM_ASSIGN_OR_RETURN(key, parse_str());
      return true;
    }
    if (c == '}') return Err(peek_error(ErrorCode::kTrailingComma));
    if (c >= 0) return Err(peek_error(ErrorCode::kKeyMustBeAString));
    return Err(peek_error(ErrorCode::kEofWhileParsingValue));
  }

  JsonResult<bool> has_next_element(bool& first) {
    int c = parse_whitespace();
    if (c < 0) return Err(peek_error(ErrorCode::kEofWhileParsingList));
    if (c == ']') return false;
    // The first element needs no comma. Whether the byte there can start a value is left to the
    // read that follows.
    if (first) {
      first = false;
      return true;
    }
    if (c == ',') {
      eat();
      int n = parse_whitespace();
      if (n == ']') return Err(peek_error(ErrorCode::kTrailingComma));
      if (n < 0) return Err(peek_error(ErrorCode::kEofWhileParsingValue));
      return true;
    }
    return Err(peek_error(ErrorCode::kExpectedListCommaOrEnd));
  }

  // After a body that succeeded the brace is next. The errors below arise when the body stopped
  // early, and then combine returns the body's own error instead.
  Status end_map() {
    int c = parse_whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == ',') return Err(peek_error(ErrorCode::kTrailingComma));
    if (c < 0) return Err(peek_error(ErrorCode::kEofWhileParsingObject));
    return Err(peek_error(ErrorCode::kTrailingCharacters));
  }

  Status end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == ',') {
      // Reached when a body stops before the array does, as read_tuple does with a length of 2 on
      // [1,2,3]: the comma is eaten and the 3 is reported as trailing characters.
      eat();
      if (parse_whitespace() == ']') return Err(peek_error(ErrorCode::kTrailingComma));
      return Err(peek_error(ErrorCode::kTrailingCharacters));
    }
    if (c < 0) return Err(peek_error(ErrorCode::kEofWhileParsingList));
    return Err(peek_error(ErrorCode::kTrailingCharacters));
  }

  // Reads an object or array with the bracket's nesting counted, then its
  // close; the first failure wins, and an unplaced one is placed where the
  // reading stopped.
  template <class Body>
  Status bracketed(int open, Body&& body) {
    QM_RETURN_IF_ERROR(enter());
    eat();
    // Its failure is held back, not returned at once, so that the depth is restored and the close
    // is tried in both cases.
    Status ret = body();
    leave();
    Status end = open == '{' ? end_map() : end_seq();
    return combine(std::move(ret), std::move(end));
  }

  // Applied to what bracketed returns, when the close has been tried. A required field missing
  // from {} is thus reported at column 2, on the closing brace.
  Status placed(Status s) const {
    if (!s) return Err(fix(std::move(s).error()));
    return s;
  }

  // The name of an enumeration variant, read as a string.
  JsonResult<std::size_t> variant_identifier(std::span<const std::string_view> names) {
    int c = parse_whitespace();
    if (c < 0) return Err(peek_error(ErrorCode::kEofWhileParsingValue));
    if (c != '"') return Err(peek_invalid_type("variant identifier"));
    eat();
    QM_ASSIGN_OR_RETURN(std::string_view text, parse_str());
    std::size_t index = find_name(names, text);
    // Placed here, right after the closing quote of the name; left unplaced, it would take the
    // position of the enclosing container's end.
    if (index == kNotFound) return Err(fix(Error::unknown_variant(text, names)));
    return index;
  }

  JsonResult<Number> read_number(std::string_view expected) {
    int c = parse_whitespace();
    if (c < 0) return Err(peek_error(ErrorCode::kEofWhileParsingValue));
    if (c == '-') {
      eat();
      return parse_integer(false);
    }
    if (c >= '0' && c <= '9') return parse_integer(true);
    return Err(peek_invalid_type(expected));
  }

  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name) {
    // White space is passed first so that `start` is the first byte of the number and the text
    // quoted below holds nothing else.
    parse_whitespace();
    const std::size_t start = r_.index_;
    QM_ASSIGN_OR_RETURN(Number n, read_number(name));
    // A double written without point or exponent looked like an integer in the input. With this
    // option 18446744073709551616 is reported as an invalid value with its digits, where
    // to_unsigned would call it a floating number of the wrong type.
    if (n.kind == Number::Kind::kFloat && r_.options_.wide_integers_out_of_range) {
      std::string_view text = data_.substr(start, r_.index_ - start);
      if (text.find_first_of(".eE") == std::string_view::npos)
        return Err(fix(Error::invalid_value(Unexpected::wide_integer(text), name)));
    }
    auto v = to_unsigned(n, max, name);
    if (!v) return Err(fix(std::move(v).error()));
    return *v;
  }

  // Where a capture keeps what it builds: the tree's arena, and the stacks
  // on which containers collect their elements until their size is known
  // (each container is then laid out once, at its size).
  struct Capture {
    // Owned by the Capture until finish hands it to the root value. If a read fails before that,
    // the destructor frees it together with what was built so far.
    detail::ValueArena* arena = new detail::ValueArena;
    std::vector<Value> items;
    std::vector<Value::Member> members;
    Capture() {
      items.reserve(32);
      members.reserve(32);
    }
    // A copy would delete the same arena a second time.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { delete arena; }
    // The root takes the arena.
    Value finish(Value root) {
      detail::ValueArena::adopt(root, arena);
      // Cleared so that the destructor, which still runs, has nothing to delete.
      arena = nullptr;
      return root;
    }
  };

  JsonResult<Value> any() {
    Capture capture;
    Value out;
    QM_RETURN_IF_ERROR(any_into(out, capture));
    return capture.finish(std::move(out));
  }

  // One value of the tree, its texts and containers in the capture's arena.
  Status any_into(Value& out, Capture& capture) {
    int c = parse_whitespace();
    switch (c) {
      case -1:
        return Err(peek_error(ErrorCode::kEofWhileParsingValue));
      case 'n':
        eat();
        // `out` is not assigned: the callers pass a freshly made Value, and that has to stand for
        // null.
        return parse_ident("ull");
      case 't':
        eat();
        QM_RETURN_IF_ERROR(parse_ident("rue"));
        out = Value::boolean(true);
        return {};
      case 'f':
        eat();
        QM_RETURN_IF_ERROR(parse_ident("alse"));
        out = Value::boolean(false);
        return {};
      case '-': {
        eat();
        QM_ASSIGN_OR_RETURN(Number n, parse_integer(false));
        out = n.value();
        return {};
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        QM_ASSIGN_OR_RETURN(Number n, parse_integer(true));
        out = n.value();
        return {};
      }
      case '"': {
        eat();
        QM_ASSIGN_OR_RETURN(std::string_view text, parse_str());
        out = capture.arena->string(text);
        return {};
      }
      case '[':
        // The recursion through items_into and members_into passes through bracketed each time, so
        // enter() limits how deep the call stack can grow.
        return placed(bracketed('[', [&] { return items_into(out, capture); }));
      case '{':
        return placed(bracketed(
            '{', [&] { return members_into(out, capture, {}, [] { return Status(); }); }));
      default:
        return Err(peek_error(ErrorCode::kExpectedSomeValue));
    }
  }

  // The elements of an array after its bracket (and after a first element
  // read apart, when `first` is false).
  Status items_into(Value& out, Capture& capture, bool first = true) {
    // The stack is shared by the open arrays, and what lies below `base` belongs to the outer
    // ones. In [1,[2,3]] the inner array starts at 1, lays out 2 and 3 and cuts the stack back to
    // 1; the outer one then pushes it as its second element.
    std::size_t base = capture.items.size();
    // The loop runs in its own lambda so that a failure returns to this function and the stack is
    // still cut back to `base` below.
    Status read = [&]() -> Status {
      while (true) {
        QM_ASSIGN_OR_RETURN(bool more, has_next_element(first));
        if (!more) break;
        Value item;
        QM_RETURN_IF_ERROR(any_into(item, capture));
        capture.items.push_back(std::move(item));
      }
      return {};
    }();
    out = capture.arena->array(std::span(capture.items).subspan(base));
    capture.items.resize(base);
    return read;
  }

  // The members of an object after its brace; a member named `skip` (a tag
  // read apart) goes to visit_skipped instead.
  template <class Skipped>
  Status members_into(Value& out, Capture& capture, std::string_view skip,
                      Skipped&& visit_skipped) {
    // Works like the base in items_into, on the stack of members. A key that occurs twice is
    // pushed twice; nothing here compares it with earlier ones.
    std::size_t base = capture.members.size();
    Status read = [&]() -> Status {
      bool first = true;
      std::string_view key;
      while (true) {
        QM_ASSIGN_OR_RETURN(bool more, next_key(first, key));
        if (!more) break;
        if (!skip.empty() && key == skip) {
          // Just the key has been consumed, so the visitor has to read the colon and the value
          // itself. An empty `skip` turns this off, as any_into does.
          QM_RETURN_IF_ERROR(visit_skipped());
          continue;
        }
        // Kept before the value is read: the key may be in the scratch text.
        std::string_view kept = capture.arena->text(key);
        QM_RETURN_IF_ERROR(parse_object_colon());
        Value value;
        QM_RETURN_IF_ERROR(any_into(value, capture));
        capture.members.push_back({kept, std::move(value)});
      }
      return {};
    }();
    out = capture.arena->object(std::span(capture.members).subspan(base));
    capture.members.resize(base);
    return read;
  }

 private:
  Reader& r_;
  std::string_view data_;
};

// ---------------------------------------------------------------------------

Status Reader::finish() {
  ReaderAccess p(*this);
  if (p.parse_whitespace() >= 0) return Err(p.peek_error(ErrorCode::kTrailingCharacters));
  return {};
}

Error Reader::place(Error error) const {
  // The access wants a mutable Reader, but fix only looks at the input and the index, so the const
  // promise of this method holds.
  return ReaderAccess(const_cast<Reader&>(*this)).fix(std::move(error));
}

Status Reader::read_struct(const StructShape& shape, FieldVisitor visit) {
  // Seen members are kept in one 64-bit mask.
  if (shape.fields.size() > 64) std::abort();
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c == '{') {
    return p.placed(p.bracketed('{', [&]() -> Status {
      std::uint64_t seen = 0;
      bool first = true;
      std::string_view key;
      while (true) {
        QM_ASSIGN_OR_RETURN(bool more, p.next_key(first, key));
        if (!more) break;
        std::size_t index = find_field(shape, key);
        if (index == kNotFound) {
          // An unknown member is skipped with its value and not recorded, so it may occur more
          // than once without an error.
          QM_RETURN_IF_ERROR(p.parse_object_colon());
          QM_RETURN_IF_ERROR(p.ignore_value());
          continue;
        }
        std::uint64_t bit = std::uint64_t{1} << index;
        // Raised before the colon is read. In {"n":1,"n":2} the close cannot follow here, so the
        // error is placed at column 10, the end of the second key.
        if (seen & bit) return Err(Error::duplicate_field(shape.fields[index].name));
        seen |= bit;
        QM_RETURN_IF_ERROR(p.parse_object_colon());
        // The visitor must consume exactly one value, since next_key expects a comma or the brace
        // right after it.
        QM_RETURN_IF_ERROR(visit(*this, index));
      }
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        // In an object just kRequired makes an absence an error. The array form below is stricter:
        // there a field may be missing if it is kDefault, and kAbsentInObject does not help.
        if (!(seen & (std::uint64_t{1} << i)) && shape.fields[i].missing == Missing::kRequired)
          return Err(Error::missing_field(shape.fields[i].name));
      }
      return {};
    }));
  }
  if (c == '[') {
    // The fields are given by position, in the order of the shape. Elements beyond the last field
    // are refused by end_seq.
    return p.placed(p.bracketed('[', [&]() -> Status {
      bool first = true;
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        QM_ASSIGN_OR_RETURN(bool more, p.has_next_element(first));
        if (!more) {
          if (shape.fields[i].missing == Missing::kDefault) continue;
          // `i` is the number of elements that were present: an array of one element that lacks
          // its second field gives length 1.
          return Err(Error::invalid_length(i, shape.expecting_with_length()));
        }
        QM_RETURN_IF_ERROR(visit(*this, i));
      }
      return {};
    }));
  }
  return Err(p.peek_invalid_type(shape.expecting()));
}

Status Reader::read_map(FunctionRef<Status(Reader&, std::string&&)> visit,
                        std::string_view expecting) {
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c != '{') return Err(p.peek_invalid_type(expecting));
  return p.placed(p.bracketed('{', [&]() -> Status {
    bool first = true;
    std::string_view key;
    while (true) {
      QM_ASSIGN_OR_RETURN(bool more, p.next_key(first, key));
      if (!more) break;
      // Copied before the value is read, because the key may view the scratch buffer and reading
      // the value can overwrite it.
      std::string owned(key);
      QM_RETURN_IF_ERROR(p.parse_object_colon());
      QM_RETURN_IF_ERROR(visit(*this, std::move(owned)));
    }
    return {};
  }));
}

Status Reader::read_seq(FunctionRef<Status(Reader&)> visit, std::string_view expecting) {
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c != '[') return Err(p.peek_invalid_type(expecting));
  return p.placed(p.bracketed('[', [&]() -> Status {
    bool first = true;
    while (true) {
      QM_ASSIGN_OR_RETURN(bool more, p.has_next_element(first));
      if (!more) break;
      // Each call must read one whole element; what it leaves over is met by has_next_element,
      // which wants a comma or the close.
      QM_RETURN_IF_ERROR(visit(*this));
    }
    return {};
  }));
}

Status Reader::read_tuple(std::size_t length, std::string_view expecting,
                          FunctionRef<Status(Reader&, std::size_t)> visit) {
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c != '[') return Err(p.peek_invalid_type(expecting));
  return p.placed(p.bracketed('[', [&]() -> Status {
    bool first = true;
    // Exactly `length` elements are wanted: a shorter array fails here with the count found, a
    // longer one in end_seq.
    for (std::size_t i = 0; i < length; ++i) {
      QM_ASSIGN_OR_RETURN(bool more, p.has_next_element(first));
      if (!more) return Err(Error::invalid_length(i, expecting));
      QM_RETURN_IF_ERROR(visit(*this, i));
    }
    return {};
  }));
}

// Accepts a variant as a plain string, "linux", or as an object with a single member whose value
// is null, {"linux":null}.
JsonResult<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c == '"') return p.variant_identifier(names);
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c != '{') return Err(p.peek_error(ErrorCode::kExpectedSomeValue));
  // The depth is counted by hand here because the close is checked below with its own errors and
  // not through bracketed.
  QM_RETURN_IF_ERROR(p.enter());
  p.eat();
  QM_ASSIGN_OR_RETURN(std::size_t index, p.variant_identifier(names));
  QM_RETURN_IF_ERROR(p.parse_object_colon());
  // The variant carries nothing: its value must be null.
  int v = p.parse_whitespace();
  if (v < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (v == 'n') {
    p.eat();
    QM_RETURN_IF_ERROR(p.parse_ident("ull"));
  } else {
    return Err(p.peek_invalid_type("unit"));
  }
  p.leave();
  int close = p.parse_whitespace();
  if (close == '}') {
    p.eat();
    return index;
  }
  if (close < 0) return Err(p.error(ErrorCode::kEofWhileParsingObject));
  return Err(p.error(ErrorCode::kExpectedSomeValue));
}

namespace {
Status read_text_into(Reader& reader, std::string& out, std::string_view expecting,
                      bool windows_text) {
  ReaderAccess p(reader);
  // Must be set before parse_str. The flag belongs to this access and ends with it, so it does not
  // reach later reads of the same Reader.
  p.windows_text_ = windows_text;
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c != '"') return Err(p.peek_invalid_type(expecting));
  p.eat();
  QM_ASSIGN_OR_RETURN(std::string_view text, p.parse_str());
  // Copies the text out of the input or the scratch buffer. On a failure above, `out` keeps what
  // it held.
  out.assign(text);
  return {};
}
}  // namespace

Status Reader::read_string_into(std::string& out, std::string_view expecting) {
  return read_text_into(*this, out, expecting, false);
}

JsonResult<std::string> Reader::read_string(std::string_view expecting) {
  std::string out;
  QM_RETURN_IF_ERROR(read_string_into(out, expecting));
  return out;
}

JsonResult<std::string> Reader::read_windows_text(std::string_view expecting) {
  std::string out;
  QM_RETURN_IF_ERROR(read_text_into(*this, out, expecting, true));
  return out;
}

JsonResult<std::uint64_t> Reader::read_u64() {
  // With the full 64-bit maximum no unsigned number is too large; negative ones and doubles are
  // what remains to be refused.
  return ReaderAccess(*this).read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::uint32_t> Reader::read_u32() {
  QM_ASSIGN_OR_RETURN(std::uint64_t n, ReaderAccess(*this).read_unsigned(
                                           std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The cast loses nothing, as read_unsigned has refused what is above the maximum. The same holds
  // for the two narrower reads below.
  return static_cast<std::uint32_t>(n);
}

JsonResult<std::uint16_t> Reader::read_u16() {
  QM_ASSIGN_OR_RETURN(std::uint64_t n, ReaderAccess(*this).read_unsigned(
                                           std::numeric_limits<std::uint16_t>::max(), "u16"));
  return static_cast<std::uint16_t>(n);
}

JsonResult<std::uint8_t> Reader::read_u8() {
  QM_ASSIGN_OR_RETURN(std::uint64_t n, ReaderAccess(*this).read_unsigned(
                                           std::numeric_limits<std::uint8_t>::max(), "u8"));
  return static_cast<std::uint8_t>(n);
}

JsonResult<std::int64_t> Reader::read_i64() {
  ReaderAccess p(*this);
  QM_ASSIGN_OR_RETURN(Number n, p.read_number("i64"));
  auto v = to_signed(n);
  if (!v) return Err(p.fix(std::move(v).error()));
  return *v;
}

JsonResult<bool> Reader::read_bool() {
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  if (c == 't') {
    p.eat();
    QM_RETURN_IF_ERROR(p.parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    p.eat();
    QM_RETURN_IF_ERROR(p.parse_ident("alse"));
    return false;
  }
  return Err(p.peek_invalid_type("a boolean"));
}

JsonResult<bool> Reader::read_null() {
  ReaderAccess p(*this);
  // On another value just white space is passed and the answer is false, so the caller can go on
  // to read it. The end of the input gives false as well and is left for that next read to report.
  if (p.parse_whitespace() != 'n') return false;
  p.eat();
  QM_RETURN_IF_ERROR(p.parse_ident("ull"));
  return true;
}

// Uses its own stack and not the depth count, so nesting that makes read_value fail can still be
// skipped.
Status Reader::skip_value() { return ReaderAccess(*this).ignore_value(); }

JsonResult<Value> Reader::read_value() { return ReaderAccess(*this).any(); }

JsonResult<std::pair<std::size_t, Value>> Reader::read_tagged(
    std::string_view tag, std::span<const std::string_view> variants, std::string_view expecting) {
  ReaderAccess p(*this);
  int c = p.parse_whitespace();
  if (c < 0) return Err(p.peek_error(ErrorCode::kEofWhileParsingValue));
  // Set by the callbacks below and tested before it is used: an empty one after the last member
  // means the tag did not occur.
  std::optional<std::size_t> variant;
  if (c == '{') {
    ReaderAccess::Capture capture;
    Value rest;
    QM_RETURN_IF_ERROR(p.placed(p.bracketed('{', [&]() -> Status {
      // The tag may stand anywhere among the members, as the others are captured before the
      // variant is known and `rest` holds them without it.
      QM_RETURN_IF_ERROR(p.members_into(rest, capture, tag, [&]() -> Status {
        if (variant) return Err(Error::duplicate_field(tag));
        QM_RETURN_IF_ERROR(p.parse_object_colon());
        QM_ASSIGN_OR_RETURN(variant, p.variant_identifier(variants));
        return {};
      }));
      if (!variant) return Err(Error::missing_field(tag));
      return {};
    })));
    return std::pair{*variant, capture.finish(std::move(rest))};
  }
  if (c == '[') {
    ReaderAccess::Capture capture;
    Value rest;
    QM_RETURN_IF_ERROR(p.placed(p.bracketed('[', [&]() -> Status {
      bool first = true;
      QM_ASSIGN_OR_RETURN(bool present, p.has_next_element(first));
      if (!present) return Err(Error::missing_field(tag));
      QM_ASSIGN_OR_RETURN(variant, p.variant_identifier(variants));
      // `first` is already false, so items_into wants a comma before the next element. ["linux",1]
      // gives variant 0 and the array [1].
      return p.items_into(rest, capture, first);
    })));
    return std::pair{*variant, capture.finish(std::move(rest))};
  }
  return Err(p.peek_invalid_type(expecting));
}

}  // namespace quillmere::json
