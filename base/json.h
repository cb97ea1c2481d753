// The project's strict JSON reader and its compact and pretty writers.
//
// The reader pulls values straight into typed records, without a document
// tree: a record reader names its members once (a StructShape) and gets a call
// per member it declared, in file order; undeclared members are skipped
// without recursion, repeated and missing members and wrong types are refused
// with the fixed messages below, and every message ends in
// " at line L column C". A record is also read from the array of its values
// in member order.
//
//   Status read_capability(json::Reader& r, FilesystemCapability& out) {
//     static constexpr json::Field kFields[] = {{"operation"}, {"path"}};
//     static constexpr json::StructShape kShape{"FilesystemCapability", kFields};
//     return r.read_struct(kShape, [&](json::Reader& r, std::size_t field) -> json::Status {
//       if (field == 0) { QM_ASSIGN_OR_RETURN(out.operation, r.read_unit_variant(kAccessNames));
//       return {}; } QM_ASSIGN_OR_RETURN(out.path, r.read_string()); return {};
//     });
//   }
//   auto doc = json::Reader(bytes).read_document([&](json::Reader& r) { return read_x(r, x); });
//
// Where a whole value must be read before it can be interpreted (internally
// tagged messages), read_value() or read_tagged() captures it as a Value and
// the value_reader functions read records from it; their errors carry no
// position until they leave the Reader call that encloses them, which places
// them where that call stopped.
//
// The writers stream into a Sink (a string, or a SHA-256 state, so a digest
// never needs the text built first) with the escaping of the stored formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error_list.h"
#include "base/function_ref.h"
#include "base/result.h"
#include "base/sha256.h"

namespace quillmere::json {

// ---------------------------------------------------------------------------
// Errors

// The reader's syntax codes, one row each: the name and the text.
// kMessage is a record-level text (missing field, invalid type, ...), whose
// text the error holds itself.
#define QM_JSON_ERROR_CODES(X)                                                \
  X(kMessage, "")                                                             \
  X(kEofWhileParsingList, "EOF while parsing a list")                         \
  X(kEofWhileParsingObject, "EOF while parsing an object")                    \
  X(kEofWhileParsingString, "EOF while parsing a string")                     \
  X(kEofWhileParsingValue, "EOF while parsing a value")                       \
  X(kExpectedColon, "expected `:`")                                           \
  X(kExpectedListCommaOrEnd, "expected `,` or `]`")                           \
  X(kExpectedObjectCommaOrEnd, "expected `,` or `}`")                         \
  X(kExpectedSomeIdent, "expected ident")                                     \
  X(kExpectedSomeValue, "expected value")                                     \
  X(kExpectedDoubleQuote, "expected `\"`")                                    \
  X(kInvalidEscape, "invalid escape")                                         \
  X(kInvalidNumber, "invalid number")                                         \
  X(kNumberOutOfRange, "number out of range")                                 \
  X(kInvalidUnicodeCodePoint, "invalid unicode code point")                   \
  X(kControlCharacterWhileParsingString,                                      \
    "control character (\\u0000-\\u001F) found while parsing a string")       \
  X(kKeyMustBeAString, "key must be a string")                                \
  X(kLoneLeadingSurrogateInHexEscape, "lone leading surrogate in hex escape") \
  X(kTrailingComma, "trailing comma")                                         \
  X(kTrailingCharacters, "trailing characters")                               \
  X(kUnexpectedEndOfHexEscape, "unexpected end of hex escape")                \
  X(kRecursionLimitExceeded, "recursion limit exceeded")

enum class ErrorCode : std::uint8_t { QM_JSON_ERROR_CODES(QM_KIND_ENUMERATOR) };

// How a found value is named inside "invalid type" and "invalid value".
struct Unexpected {
  // kWideInteger: an integer beyond 64 bits, kept as its digits in `string`.
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kSeq,
    kMap,
    kWideInteger
  };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view string;  // only for the time the error is made

  static Unexpected null() { return {}; }
  static Unexpected boolean_value(bool v) {
    return make(Kind::kBool, [&](Unexpected& u) { u.boolean = v; });
  }
  static Unexpected unsigned_integer(std::uint64_t v) {
    return make(Kind::kUnsigned, [&](Unexpected& u) { u.unsigned_value = v; });
  }
  static Unexpected signed_integer(std::int64_t v) {
    return make(Kind::kSigned, [&](Unexpected& u) { u.signed_value = v; });
  }
  static Unexpected floating(double v) {
    return make(Kind::kFloat, [&](Unexpected& u) { u.float_value = v; });
  }
  static Unexpected string_value(std::string_view v) {
    return make(Kind::kString, [&](Unexpected& u) { u.string = v; });
  }
  static Unexpected wide_integer(std::string_view digits) {
    return make(Kind::kWideInteger, [&](Unexpected& u) { u.string = digits; });
  }
  static Unexpected seq() {
    return make(Kind::kSeq, [](Unexpected&) {});
  }
  static Unexpected map() {
    return make(Kind::kMap, [](Unexpected&) {});
  }

  // "null", "boolean `true`", "integer `-1`", "floating point `1.0`",
  // "string \"a\\tb\"", "sequence", "map".
  std::string display() const;

 private:
  template <class Set>
  static Unexpected make(Kind kind, Set&& set) {
    Unexpected u;
    u.kind = kind;
    set(u);
    return u;
  }
};

struct Error {
  ErrorCode code = ErrorCode::kMessage;
  std::string message;     // the text of kMessage
  std::size_t line = 0;    // from 1; 0 while the error is not yet placed
  std::size_t column = 0;  // in bytes from the start of the line

  bool placed() const { return line != 0; }
  // The text without its position.
  std::string text() const;
  // The text, then " at line L column C" once placed.
  std::string display() const;

  static Error custom(std::string message);
  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error invalid_type(const Unexpected& found, std::string_view expected);
  static Error invalid_value(const Unexpected& found, std::string_view expected);
  // names: the enumeration's texts in declaration order.
  static Error unknown_variant(std::string_view found, std::span<const std::string_view> names);

  friend bool operator==(const Error&, const Error&) = default;
};

// The field form of an error inside another error's debug form (see
// base/error_form.h): Error { message: "...", line: L, column: C }.
std::string debug_value(const Error& error);
// The tuple form the runner's frame errors and the capability state errors
// show it in: Error("missing field `type`", line: 1, column: 24).
std::string debug_tuple(const Error& error);

// The text of a syntax code ("EOF while parsing a value", ...).
std::string_view error_code_text(ErrorCode code);

using Status = Result<void, Error>;
template <class T>
using JsonResult = Result<T, Error>;

// ---------------------------------------------------------------------------
// Record shapes

enum class Missing : std::uint8_t {
  // Absent in either form: "missing field" / "invalid length".
  kRequired,
  // An optional member: may be absent from an object, but an array form must
  // still give it (as null or a value).
  kAbsentInObject,
  // May be left out of both forms (the caller's default stands).
  kDefault,
};

struct Field {
  std::string_view name;
  Missing missing = Missing::kRequired;
};

struct StructShape {
  std::string_view name;             // "StoredGrant"
  std::span<const Field> fields;     // in member order; at most 64
  std::string_view kind = "struct";  // "struct variant" for message variants

  // "struct StoredGrant" and "struct StoredGrant with 11 elements".
  std::string expecting() const;
  std::string expecting_with_length() const;
};

// The maximum nesting of records, maps, lists and enumeration objects: the
// 128th level is refused.
inline constexpr int kRecursionLimit = 128;

class Reader;
class Value;

using quillmere::FunctionRef;

// Visitor signatures. The reference is to the reader (or value) positioned at
// the member's value; the index is the member's position in the shape.
using FieldVisitor = FunctionRef<Status(Reader&, std::size_t)>;

// ---------------------------------------------------------------------------
// Reader

// How a document's rules differ from the default ones.
struct ReadOptions {
  // An integer beyond 64 bits read for an integer field: by default a
  // floating point number of the wrong type ("invalid type"); with this set
  // an integer out of the field's range ("invalid value").
  bool wide_integers_out_of_range = false;
};

class Reader {
 public:
  // input: the bytes of one document (not necessarily valid UTF-8).
  explicit Reader(std::string_view input, ReadOptions options = {})
      : input_(input), options_(options) {}

  // Reads one value with read_value_fn, then refuses anything but white space
  // after it ("trailing characters"). Errors come back placed.
  template <class F>
  auto read_document(F&& read_value_fn) -> decltype(read_value_fn(std::declval<Reader&>())) {
    auto result = read_value_fn(*this);
    if (!result) return Err(place(std::move(result).error()));
    if (auto end = finish(); !end) return Err(std::move(end).error());
    return result;
  }
  // The trailing-characters check alone.
  Status finish();

  // A record from an object (members in any order, undeclared ones skipped,
  // duplicates and missing ones refused) or from an array of its values.
  Status read_struct(const StructShape& shape, FieldVisitor visit);
  // A map from an object: visit(reader, key) per entry, in file order. Keys
  // may repeat; the visitor decides (the grant map keeps the later entry).
  Status read_map(FunctionRef<Status(Reader&, std::string&&)> visit,
                  std::string_view expecting = "a map");
  // A list from an array: visit(reader) per element.
  Status read_seq(FunctionRef<Status(Reader&)> visit, std::string_view expecting = "a sequence");
  // An array of exactly `length` elements ("an array of length 16"): a short
  // one is an invalid length, a long one has trailing characters.
  Status read_tuple(std::size_t length, std::string_view expecting,
                    FunctionRef<Status(Reader&, std::size_t)> visit);
  // An enumeration of unit variants: the text, or {"text": null}. Returns the
  // index in names.
  JsonResult<std::size_t> read_unit_variant(std::span<const std::string_view> names);

  // A JSON string, escapes decoded; the result must be valid UTF-8.
  JsonResult<std::string> read_string(std::string_view expecting = "a string");
  // A Windows text (a path), which may hold unpaired UTF-16 surrogates: a
  // JSON string whose \u escapes may name one alone (the raw bytes must
  // still be UTF-8); the result is its WTF-8 form, a pair of escapes
  // joined as ever. Writer::windows_text writes what this reads back.
  JsonResult<std::string> read_windows_text(std::string_view expecting = "a string");
  Status read_string_into(std::string& out, std::string_view expecting = "a string");
  JsonResult<std::uint64_t> read_u64();
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint16_t> read_u16();
  JsonResult<std::uint8_t> read_u8();
  JsonResult<std::int64_t> read_i64();
  JsonResult<bool> read_bool();
  // For an optional value: consumes a null and returns true, else consumes
  // nothing and returns false (the value is then read as usual).
  JsonResult<bool> read_null();
  // Skips one well-formed value of any depth, without recursion.
  Status skip_value();
  // Captures one value whole (nesting counted like records).
  JsonResult<Value> read_value();
  // An internally tagged enumeration: an object whose `tag` member names the
  // variant (read in place, so an unknown one is placed at its text) and whose
  // other members are kept, or an array of the tag and the field values.
  // Returns the variant index and the rest (an object or an array Value).
  JsonResult<std::pair<std::size_t, Value>> read_tagged(std::string_view tag,
                                                        std::span<const std::string_view> variants,
                                                        std::string_view expecting);

  // Gives an error not yet placed the position where reading now stands.
  Error place(Error error) const;
  std::size_t offset() const { return index_; }

 private:
  friend class ReaderAccess;
  std::string_view input_;
  ReadOptions options_;
  std::size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
  std::string scratch_;
};

// ---------------------------------------------------------------------------
// Captured values and reading records from them

namespace detail {
class ValueArena;
}

// One JSON value: its kind and one alternative. A value owns the tree below
// it, kept in one arena (texts, items, members), so that capturing a document
// allocates a few blocks rather than one per node; a copy copies the tree.
// The values inside a tree (items(), members()) belong to it and live as long
// as it does; copying one out copies its subtree. The accessors of another
// kind give that kind's empty value (false, 0, "", nothing).
class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kArray,
    kObject
  };
  struct Member;

  Value() noexcept : unsigned_(0) {}
  Value(const Value& other);
  Value(Value&& other) noexcept
      : kind_(other.kind_), size_(other.size_), unsigned_(other.unsigned_), arena_(other.arena_) {
    other.forget();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (arena_ != nullptr) release();
      kind_ = other.kind_;
      size_ = other.size_;
      unsigned_ = other.unsigned_;  // the union's bytes, whichever member is in use
      arena_ = other.arena_;
      other.forget();
    }
    return *this;
  }
  ~Value() {
    if (arena_ != nullptr) release();
  }

  static Value null() { return Value(); }
  static Value boolean(bool v);
  static Value unsigned_integer(std::uint64_t v);
  static Value signed_integer(std::int64_t v);
  static Value floating(double v);
  static Value string(std::string_view v);
  static Value array(std::span<const Value> items);
  static Value object(std::span<const Member> members);

  Kind kind() const { return kind_; }
  bool as_bool() const { return kind_ == Kind::kBool && boolean_; }
  std::uint64_t as_unsigned() const { return kind_ == Kind::kUnsigned ? unsigned_ : 0; }
  std::int64_t as_signed() const { return kind_ == Kind::kSigned ? signed_ : 0; }
  double as_float() const { return kind_ == Kind::kFloat ? float_ : 0; }
  std::string_view as_string() const {
    return kind_ == Kind::kString ? std::string_view(text_, size_) : std::string_view();
  }
  std::span<const Value> items() const {
    return kind_ == Kind::kArray ? std::span<const Value>(items_, size_) : std::span<const Value>();
  }
  std::span<const Member> members() const;

  Unexpected unexpected() const;
  friend bool operator==(const Value&, const Value&);

 private:
  friend class ReaderAccess;
  friend class detail::ValueArena;
  void forget() noexcept {
    kind_ = Kind::kNull;
    size_ = 0;
    arena_ = nullptr;
  }
  void release() noexcept;  // frees the tree this value owns

  Kind kind_ = Kind::kNull;
  std::size_t size_ = 0;  // of a text, the items or the members
  union {
    bool boolean_;
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double float_;
    const char* text_;
    const Value* items_;
    const Member* members_;
  };
  // Set on a value that owns its tree; null inside a tree and for scalars.
  detail::ValueArena* arena_ = nullptr;
};

struct Value::Member {
  std::string_view key;  // in the tree's arena
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::span<const Value::Member> Value::members() const {
  return kind_ == Kind::kObject ? std::span<const Member>(members_, size_)
                                : std::span<const Member>();
}

// Records read from a captured value. Same rules as Reader where a value is
// read whole first, with these differences: an array form with values left
// over is "invalid length N, expected M elements in sequence"; an enumeration
// object must have exactly one member ("map with a single key") whose value is
// null or an empty object. Errors are not placed: return them through the
// Reader call that captured the value.
namespace value_reader {
using ValueFieldVisitor = FunctionRef<Status(const Value&, std::size_t)>;
Status read_struct(const Value& value, const StructShape& shape, ValueFieldVisitor visit);
Status read_seq(const Value& value, FunctionRef<Status(const Value&)> visit,
                std::string_view expecting = "a sequence");
Status read_tuple(const Value& value, std::size_t length, std::string_view expecting,
                  FunctionRef<Status(const Value&, std::size_t)> visit);
Status read_map(const Value& value, FunctionRef<Status(const Value&, std::string_view)> visit,
                std::string_view expecting = "a map");
JsonResult<std::size_t> read_unit_variant(const Value& value,
                                          std::span<const std::string_view> names);
JsonResult<std::string> read_string(const Value& value, std::string_view expecting = "a string");
JsonResult<std::uint64_t> read_u64(const Value& value);
JsonResult<std::uint32_t> read_u32(const Value& value);
JsonResult<std::uint16_t> read_u16(const Value& value);
JsonResult<std::uint8_t> read_u8(const Value& value);
JsonResult<std::int64_t> read_i64(const Value& value);
JsonResult<bool> read_bool(const Value& value);
inline bool is_null(const Value& value) { return value.kind() == Value::Kind::kNull; }
}  // namespace value_reader

// ---------------------------------------------------------------------------
// Writers

class Sink {
 public:
  virtual void write(std::string_view bytes) = 0;

 protected:
  ~Sink() = default;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// Collects a text of unknown length in a buffer that grows in place
// (realloc), so a large text is neither copied nor faulted in afresh at every
// growth; take() copies it out once.
class GrowingSink final : public Sink {
 public:
  GrowingSink() = default;
  GrowingSink(const GrowingSink&) = delete;
  GrowingSink& operator=(const GrowingSink&) = delete;
  ~GrowingSink();
  void write(std::string_view bytes) override;
  std::string take() const { return std::string(data_, size_); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Sha256Sink final : public Sink {
 public:
  explicit Sha256Sink(Sha256& hasher) : hasher_(hasher) {}
  void write(std::string_view bytes) override { hasher_.update(bytes); }

 private:
  Sha256& hasher_;
};

enum class Style : std::uint8_t {
  kCompact,  // no white space at all
  kPretty,   // a line per member or element, two spaces per level, ": "
};

// Writes one JSON value as a sequence of calls; members come in the order the
// caller gives them. Output is buffered and reaches the sink by flush() (or
// the destructor). Strings are written with the stored escaping: \" \\ \b \t
// \n \f \r, \u00xx (lower-case) for the other bytes below 0x20, and every
// other byte (the slash, 0x7F and UTF-8) unchanged.
//
//   std::string text;
//   json::StringSink sink(text);
//   json::Writer w(sink, json::Style::kPretty);
//   w.begin_object();
//   w.key("schema_version"); w.unsigned_integer(2);
//   w.key("grants"); w.begin_object(); w.end_object();
//   w.end_object();
//   w.flush();
class Writer {
 public:
  explicit Writer(Sink& sink, Style style = Style::kCompact) : sink_(sink), style_(style) {}
  ~Writer() { flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  // A key known to need no escape (a record's member name).
  void plain_key(std::string_view key);
  void string(std::string_view utf8);
  // A Windows text in WTF-8 (a path): as string(), with each unpaired
  // surrogate written as a lower-case \u escape, the one form JSON has for it.
  void windows_text(std::string_view wtf8);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void boolean(bool value);
  void null();
  void flush();

  // Marks the document as one that cannot be written (a value the format
  // cannot hold, such as a path that is not valid Unicode). The first failure
  // is kept and writing goes on; the caller gives the failure, not the text.
  void fail(Error error) {
    if (!failure_) failure_ = std::move(error);
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  template <class Integer>
  void integer(Integer value);
  void before_value();
  void element_prefix();
  void put(std::string_view bytes) {
    if (bytes.size() <= sizeof buffer_ - used_) {
      std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      put_long(bytes);
    }
  }
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void put_long(std::string_view bytes);
  void quoted(std::string_view text);
  void escaped(std::string_view text);
  void indent();

  Sink& sink_;
  Style style_;
  int depth_ = 0;
  bool has_value_ = false;
  bool after_key_ = false;
  std::size_t used_ = 0;
  std::optional<Error> failure_;
  char buffer_[8192];
};

// The writers copy texts byte for byte; a record holding a path that is not
// valid Unicode must be refused, with this text (a NativeString member of a
// declared record does so through Writer::fail).
inline constexpr std::string_view kPathNotUnicode = "path contains invalid UTF-8 characters";

// A string escaped as the writers escape it, quotes included.
void append_escaped(std::string& out, std::string_view utf8);

}  // namespace quillmere::json
