// The TOML 1.1.0 parser: one pass over the bytes, recursive descent for
// arrays and inline tables (bounded by kMaxDepth), tables indexed by key
// while they are built and sorted by key once the document is complete.
#include "config/toml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/error_list.h"
#include "base/hex.h"
#include "base/native_string.h"
#include "base/utf8.h"

namespace quillmere::config::toml {

namespace {

// The parser's own messages, one row each (name and text), beside
// "duplicate key" and the two overflows that the readers' rules name.
#define QM_TOML_SYNTAX_ERRORS(X)                               \
  X(InvalidUtf8, "invalid UTF-8")                              \
  X(ControlCharacter, "control character not allowed")         \
  X(BareCarriageReturn, "carriage return without line feed")   \
  X(ExpectedKey, "expected a key")                             \
  X(MultilineKey, "a key cannot be a multi-line string")       \
  X(ExpectedEquals, "expected `=` after the key")              \
  X(ExpectedValue, "expected a value")                         \
  X(ExpectedLineEnd, "expected a line end")                    \
  X(ExpectedHeaderEnd, "expected `]`")                         \
  X(ExpectedArrayTableEnd, "expected `]]`")                    \
  X(ExpectedArraySeparator, "expected `,` or `]`")             \
  X(ExpectedInlineSeparator, "expected `,` or `}`")            \
  X(UnterminatedString, "unterminated string")                 \
  X(InvalidEscape, "invalid escape sequence")                  \
  X(InvalidCodePoint, "escape is not a Unicode scalar value")  \
  X(TooManyQuotes, "too many quotes at the end of the string") \
  X(InvalidNumber, "invalid number")                           \
  X(LeadingZero, "leading zeros are not allowed")              \
  X(InvalidDateTime, "invalid date-time")                      \
  X(IntegerOverflow, "integer number overflowed")              \
  X(FloatOverflow, "floating-point number overflowed")         \
  X(DuplicateKey, "duplicate key")                             \
  X(NestingTooDeep, "nesting too deep")

// The enumerators and kSyntaxMessages expand from the same list in the same order, because fail()
// and Overflow::message() use an enumerator's value as the index of its text. A new error is one
// new row in the list.
enum class Syntax : std::uint8_t { QM_TOML_SYNTAX_ERRORS(QM_KIND_ENUMERATOR) };
constexpr std::string_view kSyntaxMessages[] = {QM_TOML_SYNTAX_ERRORS(QM_KIND_TEXT)};

// How the parser made a value: the rules on defining tables twice and on
// extending them depend on it. Values made otherwise (scalars, arrays written
// inline, inline tables) are sealed.
enum Origin : std::uint8_t {
  kSealed = 0,
  kImplicit = 1,       // a table named on the way to a header's table
  kExplicit = 2,       // a table defined by a [header], or an array-of-tables element
  kDotted = 3,         // a table made by a dotted key
  kArrayOfTables = 4,  // the array of [[header]] tables
};

// Shorter tables are searched entry by entry. insert() builds a hash index when the twelfth entry
// arrives.
constexpr std::size_t kIndexFrom = 12;

// Lookup tables built at compile time and indexed by byte value, so a plain char must be cast to
// unsigned char first. Bytes from 0x80 up count as printable, which lets multi-byte UTF-8 pass
// through strings untouched; check_utf8() has validated it beforehand.
struct CharClasses {
  std::array<bool, 256> bare_key{};
  std::array<bool, 256> token{};        // characters of numbers, booleans, date-times
  std::array<bool, 256> basic_plain{};  // basic string bytes taken as they are
  std::array<bool, 256> literal_plain{};
  constexpr CharClasses() {
    for (int c = 0; c < 256; ++c) {
      bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      bare_key[c] = alnum || c == '_' || c == '-';
      // There is no blank in this class, so the token of `1979-05-27 07:32:00` ends after the date
      // and datetime() has to look past it by itself.
      token[c] = alnum || c == '_' || c == '-' || c == '+' || c == '.' || c == ':';
      bool printable = c == '\t' || (c >= 0x20 && c != 0x7f);
      basic_plain[c] = printable && c != '"' && c != '\\';
      literal_plain[c] = printable && c != '\'';
    }
  }
};
constexpr CharClasses kClasses;

// Takes an int so that the -1 which peek() gives at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes kDays; datetime() tests that first. For February,
// 2024 gives 29, while 1900 divides by 100 but not by 400 and gives 28.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

namespace detail {

// Holds one cursor, p_, that the methods move forward over the text. The parsing methods return
// false once fail() has filled error_, and callers pass that false straight up. The helpers
// digit_run(), fixed_digits() and time_of_day() return false without setting an error, so their
// callers must call fail() themselves.
class Parser {
 public:
  // Keeps a view and raw pointers into the text, which must stay alive and unchanged until run()
  // returns.
  explicit Parser(std::string_view text)
      : text_(text), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Value, Error> run() {
    // UTF-8 is checked over the whole text before any parsing, so the later steps can copy bytes
    // without decoding them. error_ is set whenever either step returns false, which makes the
    // dereference below valid.
    Value root(Table(), Span{0, text_.size()});
    if (!check_utf8() || !document(root)) {
      error_->with_source(text_);
      return Err(std::move(*error_));
    }
    // Only a complete document is sorted: while parsing goes on, the hash indexes and the pointers
    // to tables depend on entries keeping their positions.
    finalize(root);
    return root;
  }

 private:
  struct KeyPart {
    std::string text;
    Span span;
  };

  // ---- errors and positions

  Span span_of(const char* from, const char* to) const {
    return Span{static_cast<std::size_t>(from - begin_), static_cast<std::size_t>(to - begin_)};
  }

  // Returns false so that a caller can write `return fail(...)` and report and unwind in one step.
  bool fail(Syntax syntax, Span span) {
    error_ = Error::at(std::string(kSyntaxMessages[static_cast<int>(syntax)]), span);
    return false;
  }
  bool fail(Syntax syntax, const char* from, const char* to) {
    return fail(syntax, span_of(from, to));
  }
  // At the current character (one byte, or none at the end).
  bool fail_here(Syntax syntax) { return fail(syntax, p_, p_ < end_ ? p_ + 1 : p_); }

  // Gives the byte as 0 to 255, or -1 past the end, so no byte of the text can be mistaken for the
  // end.
  int peek(std::size_t ahead = 0) const {
    return p_ + ahead < end_ ? static_cast<unsigned char>(p_[ahead]) : -1;
  }

  // ---- whole-text checks

  bool check_utf8() {
    // The error span covers the one byte at which the text stops being valid.
    std::size_t bad =
        utf8::first_invalid(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)));
    if (bad == std::string_view::npos) return true;
    return fail(Syntax::InvalidUtf8, begin_ + bad, begin_ + bad + 1);
  }

  // ---- layout: blanks, comments, line ends

  void skip_spaces() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }

  // At '#': the comment up to (not including) its line end.
  bool skip_comment() {
    ++p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '\n') return true;
      if (c == '\r') {
        // A CR that belongs to CRLF is left in place, so that the caller's newline() or
        // skip_layout() consumes the pair as a whole.
        if (peek(1) == '\n') return true;
        return fail_here(Syntax::BareCarriageReturn);
      }
      if (is_control(c)) return fail_here(Syntax::ControlCharacter);
      ++p_;
    }
    return true;
  }

  // Consumes LF or CRLF when there; false with an error on a bare CR.
  bool newline(bool& found) {
    // There are three outcomes: a line end consumed, nothing there (still true, with found false),
    // or a bare CR (false). Callers must look at both the result and `found`.
    found = false;
    if (p_ < end_ && *p_ == '\n') {
      ++p_;
      found = true;
    } else if (p_ < end_ && *p_ == '\r') {
      if (peek(1) != '\n') return fail_here(Syntax::BareCarriageReturn);
      p_ += 2;
      found = true;
    }
    return true;
  }

  // After a key/value pair or a header: blanks, a comment, then a line end.
  bool line_end() {
    skip_spaces();
    if (p_ < end_ && *p_ == '#' && !skip_comment()) return false;
    // The end of the text counts as a line end, so the last line needs no LF.
    if (p_ == end_) return true;
    bool found;
    if (!newline(found)) return false;
    if (!found) return fail_here(Syntax::ExpectedLineEnd);
    return true;
  }

  // Blanks, comments and line ends, as arrays and inline tables allow.
  bool skip_layout() {
    // A comment stops before its line end, and the next turn of the loop consumes that, so any mix
    // of blank lines and comments is passed over.
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\n') {
        ++p_;
      } else if (c == '\r') {
        if (peek(1) != '\n') return fail_here(Syntax::BareCarriageReturn);
        p_ += 2;
      } else if (c == '#') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // ---- the document

  bool document(Value& root) {
    // Skips a byte order mark by moving p_ alone. begin_ stays, so spans still count these three
    // bytes and match offsets in the caller's text.
    if (text_.size() >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    // The table that key/value lines go into: the root until a header changes it. Inserting into
    // this table may move its entries but not the table object itself, so the pointer holds until
    // the next header, which walks again from the root and sets it anew.
    Table* current = std::get_if<Table>(&root.data_);
    // Nesting level of `current`, with the root at 0. header() updates it along with `current`,
    // and key_value() counts on from it.
    std::size_t depth = 0;
    while (true) {
      skip_spaces();
      if (p_ == end_) return true;
      char c = *p_;
      if (c == '#') {
        if (!skip_comment()) return false;
        // skip_comment() stopped at a line end or at the end of the text; this consumes it.
        if (!line_end()) return false;
      } else if (c == '\n' || c == '\r') {
        bool found;
        if (!newline(found)) return false;
      } else if (c == '[') {
        if (!header(root, current, depth)) return false;
      } else {
        if (!key_value(*current, depth)) return false;
        if (!line_end()) return false;
      }
    }
  }

  // ---- keys

  bool simple_key(KeyPart& part) {
    // Reads one part of a dotted key: bare, or quoted on a single line. Three quotes in a row are
    // refused as a multi-line string, while `""` followed by anything else is a valid empty key.
    const char* start = p_;
    int c = peek();
    if (c >= 0 && kClasses.bare_key[c]) {
      while (p_ < end_ && kClasses.bare_key[static_cast<unsigned char>(*p_)]) ++p_;
      part.text.assign(start, p_);
    } else if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') return fail(Syntax::MultilineKey, p_, p_ + 3);
      // The string readers append, and parts_ reuses its elements, so text left by an earlier key
      // has to go first.
      part.text.clear();
      if (!basic_string(part.text)) return false;
    } else if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return fail(Syntax::MultilineKey, p_, p_ + 3);
      part.text.clear();
      if (!literal_string(part.text)) return false;
    } else {
      return fail_here(Syntax::ExpectedKey);
    }
    // The span includes the quotes of a quoted key.
    part.span = span_of(start, p_);
    return true;
  }

  // A dotted key into parts_[0, count).
  bool key(std::size_t& count) {
    // parts_ only grows, so elements from `count` on are leftovers of longer keys and must not be
    // read. The next call to key() overwrites the parts, also when it comes from an inline table
    // inside a value.
    count = 0;
    while (true) {
      if (parts_.size() <= count) parts_.emplace_back();
      if (!simple_key(parts_[count])) return false;
      ++count;
      // Blanks after the last part are consumed too, which is why callers can test for `=` or `]`
      // directly.
      skip_spaces();
      if (p_ < end_ && *p_ == '.') {
        ++p_;
        skip_spaces();
        continue;
      }
      return true;
    }
  }

  // ---- tables

  Entry* find(Table& table, std::string_view key) {
    // Returns null when the key is absent. The pointer is good only until the next insert into the
    // same table, which may reallocate the entries.
    std::vector<Entry>& entries = table.entries_;
    // index_ is 0 for a table without an index; otherwise it is one more than the position of its
    // slots in indexes_.
    if (table.index_ == 0) {
      for (Entry& entry : entries) {
        if (entry.key == key) return &entry;
      }
      return nullptr;
    }
    // Open addressing with linear probing. A slot holds an entry's position plus one, and 0 means
    // empty. The probe ends at an empty slot, and there is one because insert() keeps the slots at
    // most half full. The mask works because the slot count is a power of two.
    const std::vector<std::uint32_t>& slots = indexes_[table.index_ - 1];
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key)&mask; slots[i] != 0;
         i = (i + 1) & mask) {
      Entry& entry = entries[slots[i] - 1];
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  // Takes the first free slot from the key's hash onwards. It does not compare keys, so the key
  // must be new and a free slot must exist.
  static void index_slot(std::vector<std::uint32_t>& slots, const std::vector<Entry>& entries,
                         std::uint32_t at) {
    std::size_t mask = slots.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(entries[at].key) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = at + 1;
  }

  // Sizes the slots to at least four per entry, in powers of two. Twelve entries need 48 and get
  // 64 slots; the next rebuild comes with entry 33, as 66 exceeds 64, and 132 rounds up to 256.
  static void rebuild_index(std::vector<std::uint32_t>& slots, const std::vector<Entry>& entries) {
    std::size_t size = 32;
    while (size < entries.size() * 4) size *= 2;
    slots.assign(size, 0);
    for (std::uint32_t i = 0; i < entries.size(); ++i) index_slot(slots, entries, i);
  }

  // Appends without looking for the key, so callers must have had null from find(). The returned
  // reference lasts until the next insert into this table. Slots store positions rather than
  // pointers, so reallocating the entries does not disturb the index.
  Value& insert(Table& table, std::string key, Span key_span, Value value) {
    std::vector<Entry>& entries = table.entries_;
    entries.push_back(Entry{std::move(key), key_span, std::move(value)});
    if (table.index_ != 0) {
      std::vector<std::uint32_t>& slots = indexes_[table.index_ - 1];
      // A rebuild already covers the new entry; otherwise only its own slot is added.
      if (entries.size() * 2 > slots.size()) {
        rebuild_index(slots, entries);
      } else {
        index_slot(slots, entries, static_cast<std::uint32_t>(entries.size() - 1));
      }
    } else if (entries.size() >= kIndexFrom) {
      indexes_.emplace_back();
      rebuild_index(indexes_.back(), entries);
      table.index_ = static_cast<std::uint32_t>(indexes_.size());
    }
    return entries.back().value;
  }

  // The origin decides which later headers and dotted keys may enter or define the table, so it is
  // set as the table is made.
  static Value new_table(Origin origin, Span span) {
    Value value(Table(), span);
    value.origin_ = origin;
    return value;
  }

  // [a.b.c] or [[a.b.c]]: finds or makes the table that the lines below fill.
  bool header(Value& root, Table*& current, std::size_t& depth) {
    // Reads the whole header first and touches the tables only afterwards. On success `current`
    // and `depth` describe the new target; on failure the parse ends, so a half-built path does
    // not matter.
    const char* start = p_;
    bool array = peek(1) == '[';
    p_ += array ? 2 : 1;
    skip_spaces();
    std::size_t count;
    if (!key(count)) return false;
    if (peek() != ']')
      return fail_here(array ? Syntax::ExpectedArrayTableEnd : Syntax::ExpectedHeaderEnd);
    if (array && peek(1) != ']')
      return fail(Syntax::ExpectedArrayTableEnd, p_ + 1, std::min(p_ + 2, end_));
    p_ += array ? 2 : 1;
    Span span = span_of(start, p_);

    // Header keys are absolute, so the walk starts at the root whatever the current table is.
    Table* table = std::get_if<Table>(&root.data_);
    std::size_t level = 0;
    // Walks all parts but the last, making missing tables as implicit so that a later header may
    // still define them. After `[a.b]`, `[a]` is therefore accepted once.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      KeyPart& part = parts_[i];
      if (++level > kMaxDepth) return fail(Syntax::NestingTooDeep, part.span);
      Entry* entry = find(*table, part.text);
      if (entry == nullptr) {
        Value& made =
            insert(*table, std::move(part.text), part.span, new_table(kImplicit, part.span));
        table = std::get_if<Table>(&made.data_);
        continue;
      }
      Value& value = entry->value;
      // Tables made by dotted keys may be passed through but not defined again: after `a.b = 1`,
      // `[a.c]` is accepted and `[a]` is a duplicate. Inline tables are sealed and cannot be
      // entered at all.
      if (Table* inner = std::get_if<Table>(&value.data_); inner && value.origin_ != kSealed) {
        table = inner;
      } else if (Array* tables = std::get_if<Array>(&value.data_);
                 tables && value.origin_ == kArrayOfTables) {
        // An array of tables takes two levels, one for the array and one for the element entered.
        if (++level > kMaxDepth) return fail(Syntax::NestingTooDeep, part.span);
        // A path through an array of tables means its latest element. There is one, because a new
        // array gets its first element in the same call that makes it.
        table = std::get_if<Table>(&tables->back().data_);
      } else {
        return fail(Syntax::DuplicateKey, part.span);
      }
    }

    KeyPart& last = parts_[count - 1];
    if (++level > kMaxDepth) return fail(Syntax::NestingTooDeep, last.span);
    Entry* entry = find(*table, last.text);
    if (!array) {
      if (entry == nullptr) {
        Value& made = insert(*table, std::move(last.text), last.span, new_table(kExplicit, span));
        current = std::get_if<Table>(&made.data_);
      } else if (entry->value.origin_ == kImplicit) {
        // The table was only named before; this header now defines it, so it takes the header's
        // span and a second `[a]` will fail.
        entry->value.origin_ = kExplicit;
        entry->value.span_ = span;
        current = std::get_if<Table>(&entry->value.data_);
      } else {
        return fail(Syntax::DuplicateKey, last.span);
      }
    } else {
      // The second level is for the element, so `[[a]]` at the top leaves depth at 2.
      if (++level > kMaxDepth) return fail(Syntax::NestingTooDeep, last.span);
      Array* tables = nullptr;
      if (entry == nullptr) {
        Value made(Array(), span);
        made.origin_ = kArrayOfTables;
        tables = std::get_if<Array>(
            &insert(*table, std::move(last.text), last.span, std::move(made)).data_);
      } else if (entry->value.origin_ == kArrayOfTables) {
        tables = std::get_if<Array>(&entry->value.data_);
      } else {
        return fail(Syntax::DuplicateKey, last.span);
      }
      // Growing the array may move its earlier elements, so `current` is taken from it only after
      // the push.
      tables->push_back(new_table(kExplicit, span));
      current = std::get_if<Table>(&tables->back().data_);
    }
    depth = level;
    return line_end();
  }

  // key = value into `table`, which sits at `depth`.
  bool key_value(Table& table, std::size_t depth) {
    std::size_t count;
    if (!key(count)) return false;
    if (peek() != '=') return fail_here(Syntax::ExpectedEquals);
    ++p_;
    // Only blanks are skipped, not line ends, so a value must begin on the same line as its `=`.
    skip_spaces();

    Table* target = &table;
    // Makes or enters a table for each part before the last. A table defined by a header is
    // refused: after `[a.b]` and `[a]`, the line `b.c = 1` fails because b is explicit.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      KeyPart& part = parts_[i];
      if (++depth > kMaxDepth) return fail(Syntax::NestingTooDeep, part.span);
      Entry* entry = find(*target, part.text);
      if (entry == nullptr) {
        Value& made =
            insert(*target, std::move(part.text), part.span, new_table(kDotted, part.span));
        target = std::get_if<Table>(&made.data_);
      } else if (entry->value.origin_ == kDotted || entry->value.origin_ == kImplicit) {
        // A table only named on the way to a header may still be defined
        // by dotted keys; after that it counts as defined by them.
        entry->value.origin_ = kDotted;
        target = std::get_if<Table>(&entry->value.data_);
      } else {
        return fail(Syntax::DuplicateKey, part.span);
      }
    }
    // The key part must be used up before the value is parsed, since an inline table in the value
    // refills parts_.
    KeyPart& last = parts_[count - 1];
    if (find(*target, last.text) != nullptr) return fail(Syntax::DuplicateKey, last.span);
    // The value is read in place: nothing below touches `target` meanwhile.
    Value& value = insert(*target, std::move(last.text), last.span, Value());
    return parse_value(value, depth + 1);
  }

  // ---- values

  bool parse_value(Value& out, std::size_t depth) {
    int c = peek();
    // Tested before any recursion, so deeply nested arrays and inline tables end in an error and
    // not in an exhausted stack.
    if (depth > kMaxDepth) return fail_here(Syntax::NestingTooDeep);
    const char* start = p_;
    switch (c) {
      case '"':
      case '\'': {
        std::string text;
        if (!string_value(text)) return false;
        out = Value(std::move(text), span_of(start, p_));
        return true;
      }
      case '[':
        return array(out, depth);
      case '{':
        return inline_table(out, depth);
      // The end of the text must be caught here, as -1 cannot index the class table below.
      case -1:
        return fail_here(Syntax::ExpectedValue);
      default:
        break;
    }
    if (!kClasses.token[c]) return fail_here(Syntax::ExpectedValue);
    const char* token_end = p_;
    while (token_end < end_ && kClasses.token[static_cast<unsigned char>(*token_end)]) ++token_end;
    std::string_view token(start, static_cast<std::size_t>(token_end - start));
    if (token == "true" || token == "false") {
      p_ = token_end;
      out = Value(token == "true", span_of(start, p_));
      return true;
    }
    // The shape of the first characters decides: four digits and `-`, or two digits and `:`. So
    // `1234-5` is reported as an invalid date-time, not as an invalid number.
    if (is_digit(c) &&
        ((token.size() > 4 && std::all_of(start, start + 4, is_digit) && start[4] == '-') ||
         (token.size() > 2 && is_digit(start[1]) && start[2] == ':'))) {
      // datetime() moves p_ itself, because the value can run past this token; token_end only
      // serves its error span.
      return datetime(out, token_end);
    }
    if (!number(out, token)) return false;
    // number() works on the token alone and leaves the cursor where it was, so it is moved here.
    p_ = token_end;
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    const char* start = p_;
    ++p_;
    Array elements;
    while (true) {
      if (!skip_layout()) return false;
      // Testing for `]` before each element allows both an empty array and a comma after the last
      // element.
      if (peek() == ']') break;
      // The element is parsed in place. Nested arrays build their own vectors, so the reference to
      // this one stays valid meanwhile.
      elements.emplace_back();
      if (!parse_value(elements.back(), depth + 1)) return false;
      if (!skip_layout()) return false;
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') break;
      return fail_here(Syntax::ExpectedArraySeparator);
    }
    ++p_;
    out = Value(std::move(elements), span_of(start, p_));
    return true;
  }

  // Members are collected in a local table that is moved into `out` at the end. Line ends,
  // comments and a trailing comma are allowed between the braces; `{,}` fails with an expected
  // key.
  bool inline_table(Value& out, std::size_t depth) {
    const char* start = p_;
    ++p_;
    Table table;
    if (!skip_layout()) return false;
    while (peek() != '}') {
      if (!key_value(table, depth)) return false;
      if (!skip_layout()) return false;
      if (peek() == ',') {
        ++p_;
        if (!skip_layout()) return false;
        continue;
      }
      // Without a comma only the closing brace may follow, and the loop condition then ends the
      // loop.
      if (peek() != '}') return fail_here(Syntax::ExpectedInlineSeparator);
    }
    ++p_;
    out = Value(std::move(table), span_of(start, p_));
    return true;
  }

  // ---- strings

  bool string_value(std::string& out) {
    if (peek() == '"') {
      if (peek(1) == '"' && peek(2) == '"') return multiline_basic_string(out);
      return basic_string(out);
    }
    if (peek(1) == '\'' && peek(2) == '\'') return multiline_literal_string(out);
    return literal_string(out);
  }

  // At the backslash.
  bool escape(std::string& out) {
    const char* start = p_;
    int c = peek(1);
    // Steps over the backslash and its letter at once; the default case puts p_ back.
    p_ += 2;
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'e':
        out += '\x1b';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'x':
      case 'u':
      case 'U': {
        int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
          int h = hex_digit_value(peek());
          if (h < 0) return fail(Syntax::InvalidEscape, start, p_);
          cp = cp << 4 | static_cast<std::uint32_t>(h);
          ++p_;
        }
        // Surrogates and values above 0x10FFFF are refused before anything is appended.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return fail(Syntax::InvalidCodePoint, start, p_);
        append_wtf8(out, cp);
        return true;
      }
      default:
        p_ = start;
        // The span is cut at end_, as the backslash may be the last byte of the text.
        return fail(Syntax::InvalidEscape, start, std::min(start + 2, end_));
    }
  }

  // Picks the error for a byte that a single-line string cannot hold. At a line end or the end of
  // the text the string is unterminated, with a span from its opening quote; otherwise the byte
  // itself is a control character, a bare CR included.
  bool string_fault(const char* start) {
    if (p_ == end_ || *p_ == '\n' || (*p_ == '\r' && peek(1) == '\n')) {
      return fail(Syntax::UnterminatedString, start, p_);
    }
    return fail_here(Syntax::ControlCharacter);
  }

  bool basic_string(std::string& out) {
    const char* start = p_;
    ++p_;
    // `run` marks the start of plain bytes not yet copied, so stretches are appended whole and not
    // byte by byte.
    const char* run = p_;
    while (true) {
      while (p_ < end_ && kClasses.basic_plain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ < end_ && *p_ == '"') {
        ++p_;
        return true;
      }
      if (p_ < end_ && *p_ == '\\') {
        if (!escape(out)) return false;
        // escape() has appended the decoded character itself, so the next run begins after the
        // escape.
        run = p_;
        continue;
      }
      return string_fault(start);
    }
  }

  // Nothing is decoded in a literal string, so its text is a single run, backslashes included.
  bool literal_string(std::string& out) {
    const char* start = p_;
    ++p_;
    const char* run = p_;
    while (p_ < end_ && kClasses.literal_plain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ < end_ && *p_ == '\'') {
      out.append(run, p_);
      ++p_;
      return true;
    }
    return string_fault(start);
  }

  // Closing quotes of a multi-line string: three end it, and one or two
  // more before them belong to the text.
  bool closing_quotes(char quote, std::string& out, bool& closed) {
    // Takes all the adjacent quotes at once. One or two are plain text and the string goes on.
    // Five close it and leave two in the text, since 5 - 3 = 2. Six or more cannot be split that
    // way and are an error.
    std::size_t n = 0;
    while (p_ + n < end_ && p_[n] == quote) ++n;
    closed = false;
    if (n < 3) {
      out.append(n, quote);
      p_ += n;
      return true;
    }
    if (n > 5) return fail(Syntax::TooManyQuotes, p_, p_ + n);
    out.append(n - 3, quote);
    p_ += n;
    closed = true;
    return true;
  }

  // Line ends inside multi-line strings read as LF.
  bool multiline_newline(std::string& out) {
    // Must be called at an LF or a CR, since it reads the byte without a bounds check.
    if (*p_ == '\n') {
      ++p_;
    } else if (peek(1) == '\n') {
      p_ += 2;
    } else {
      return fail_here(Syntax::BareCarriageReturn);
    }
    out += '\n';
    return true;
  }

  // A line end right after the opening quotes is not part of the text. A bare CR is left where it
  // is, for the string's loop to report.
  void skip_first_newline() {
    if (peek() == '\n') {
      ++p_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
    }
  }

  // Each turn copies a plain run and then deals with the one byte that stopped it: quotes, a
  // backslash, a line end, or a control character, which is an error.
  bool multiline_basic_string(std::string& out) {
    const char* start = p_;
    p_ += 3;
    skip_first_newline();
    while (true) {
      const char* run = p_;
      while (p_ < end_ && kClasses.basic_plain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return fail(Syntax::UnterminatedString, start, p_);
      char c = *p_;
      if (c == '"') {
        bool closed;
        if (!closing_quotes('"', out, closed)) return false;
        if (closed) return true;
      } else if (c == '\\') {
        int next = peek(1);
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
          // A backslash ending a line trims the blanks and line ends after it.
          const char* backslash = p_;
          ++p_;
          skip_spaces();
          if (p_ == end_ || (*p_ != '\n' && *p_ != '\r')) {
            return fail(Syntax::InvalidEscape, backslash, backslash + 2);
          }
          // Nothing passed over here reaches the text, and blank lines are trimmed as well, up to
          // the first other byte.
          while (p_ < end_) {
            if (*p_ == ' ' || *p_ == '\t' || *p_ == '\n') {
              ++p_;
            } else if (*p_ == '\r') {
              if (peek(1) != '\n') return fail_here(Syntax::BareCarriageReturn);
              p_ += 2;
            } else {
              break;
            }
          }
        } else if (!escape(out)) {
          return false;
        }
      } else if (c == '\n' || c == '\r') {
        if (!multiline_newline(out)) return false;
      } else {
        return fail_here(Syntax::ControlCharacter);
      }
    }
  }

  // Works like the basic form but without escapes: a backslash is a plain byte here, so it cannot
  // join lines.
  bool multiline_literal_string(std::string& out) {
    const char* start = p_;
    p_ += 3;
    skip_first_newline();
    while (true) {
      const char* run = p_;
      while (p_ < end_ && kClasses.literal_plain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return fail(Syntax::UnterminatedString, start, p_);
      char c = *p_;
      if (c == '\'') {
        bool closed;
        if (!closing_quotes('\'', out, closed)) return false;
        if (closed) return true;
      } else if (c == '\n' || c == '\r') {
        if (!multiline_newline(out)) return false;
      } else {
        return fail_here(Syntax::ControlCharacter);
      }
    }
  }

  // ---- numbers

  // Digits with single underscores between them, from `i`; false when the
  // run does not start with a digit or an underscore is misplaced.
  static bool digit_run(const char*& i, const char* end, int (*digit)(int)) {
    // Leaves `i` at the first character that does not belong to the run, and the caller decides
    // whether that may follow. `1_000` is taken whole, while `1__0`, `_1` and `1_` fail.
    if (i == end || digit(static_cast<unsigned char>(*i)) < 0) return false;
    ++i;
    while (i < end) {
      if (*i == '_') {
        if (i + 1 == end || digit(static_cast<unsigned char>(i[1])) < 0) return false;
        i += 2;
      } else if (digit(static_cast<unsigned char>(*i)) >= 0) {
        ++i;
      } else {
        break;
      }
    }
    return true;
  }

  // Each digit function gives the digit's value, or -1 for other characters, so one function
  // pointer serves both checking and converting.
  static int decimal_digit(int c) { return is_digit(c) ? c - '0' : -1; }
  static int hex_digit(int c) { return hex_digit_value(c); }
  static int octal_digit(int c) { return c >= '0' && c <= '7' ? c - '0' : -1; }
  static int binary_digit(int c) { return c == '0' || c == '1' ? c - '0' : -1; }

  // The token is never empty, as parse_value() has seen its first character. An error spans the
  // whole token.
  bool number(Value& out, std::string_view token) {
    const char* start = token.data();
    const char* end = start + token.size();
    Span span = span_of(start, end);
    const char* i = start;
    bool negative = false;
    bool sign = *i == '+' || *i == '-';
    if (sign) {
      negative = *i == '-';
      ++i;
    }
    std::string_view rest(i, static_cast<std::size_t>(end - i));
    // These words match only as a whole and in lower case, with or without a sign.
    if (rest == "inf" || rest == "nan") {
      double value = rest == "inf" ? std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::quiet_NaN();
      out = Value(negative ? -value : value, span);
      return true;
    }
    // Prefixed integers take no sign and need at least one digit. `0x` alone and `+0x10` fall
    // through to the decimal path, which stops at the `x` and reports an invalid number.
    if (!sign && rest.size() > 2 && rest[0] == '0' &&
        (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
      int base = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
      int (*digit)(int) = base == 16 ? hex_digit : base == 8 ? octal_digit : binary_digit;
      const char* digits = i + 2;
      const char* j = digits;
      if (!digit_run(j, end, digit) || j != end) return fail(Syntax::InvalidNumber, span);
      return integer(out, digits, end, base, digit, false, span);
    }
    const char* integer_start = i;
    // A lone `0`, `0.5` and `0e1` pass; `01` and `0_1` do not. Exponents are not tested for this,
    // so `1e06` is valid.
    if (i < end && *i == '0' && i + 1 < end && (is_digit(i[1]) || i[1] == '_')) {
      return fail(Syntax::LeadingZero, span);
    }
    if (!digit_run(i, end, decimal_digit)) return fail(Syntax::InvalidNumber, span);
    const char* integer_end = i;
    bool is_float = false;
    // A point needs digits on both sides: `1.` fails here, and `.5` already failed to start a
    // digit run.
    if (i < end && *i == '.') {
      ++i;
      if (!digit_run(i, end, decimal_digit)) return fail(Syntax::InvalidNumber, span);
      is_float = true;
    }
    if (i < end && (*i == 'e' || *i == 'E')) {
      ++i;
      if (i < end && (*i == '+' || *i == '-')) ++i;
      if (!digit_run(i, end, decimal_digit)) return fail(Syntax::InvalidNumber, span);
      is_float = true;
    }
    if (i != end) return fail(Syntax::InvalidNumber, span);
    if (!is_float)
      return integer(out, integer_start, integer_end, 10, decimal_digit, negative, span);
    return floating(out, start, end, span);
  }

  // Parsing goes on: the number fails only when a reader reaches it.
  static bool overflowed(Value& out, bool floating, Span span) {
    out = Value(Overflow{floating}, span);
    return true;
  }

  // The digits have been checked by digit_run(), so `digit` cannot give -1 here and underscores
  // are all there is to skip.
  bool integer(Value& out, const char* from, const char* to, int base, int (*digit)(int),
               bool negative, Span span) {
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    unsigned __int128 magnitude = 0;
    for (const char* i = from; i < to; ++i) {
      if (*i == '_') continue;
      auto d = static_cast<unsigned>(digit(static_cast<unsigned char>(*i)));
      // Tests before multiplying, because unsigned arithmetic would wrap without notice. With a
      // limit of 255, base 10 and next digit 6, (255 - 6) / 10 is 24: 24 may go on to 246, but 25
      // would need 256 and overflows.
      if (magnitude > (kMax - d) / static_cast<unsigned>(base)) return overflowed(out, false, span);
      magnitude = magnitude * static_cast<unsigned>(base) + d;
    }
    // Negative numbers reach down to -2^127, while positive ones may use all 128 bits.
    if (negative && magnitude > (static_cast<unsigned __int128>(1) << 127))
      return overflowed(out, false, span);
    out = Value(Integer(negative, magnitude), span);
    return true;
  }

  // Copies the number without underscores, which from_chars does not accept. The token's length
  // bounds the copy, so the stack buffer serves up to 64 characters and longer numbers use the
  // heap.
  bool floating(Value& out, const char* from, const char* to, Span span) {
    char small[64];
    std::string large;
    char* buffer = small;
    std::size_t length = static_cast<std::size_t>(to - from);
    if (length > sizeof small) {
      large.resize(length);
      buffer = large.data();
    }
    std::size_t n = 0;
    // from_chars takes no leading '+' but does take one in the exponent.
    for (const char* i = from; i < to; ++i) {
      // `+1_0.5e+3` becomes `10.5e+3`.
      if (*i != '_' && !(*i == '+' && i == from)) buffer[n++] = *i;
    }
    double value = 0;
    auto result = std::from_chars(buffer, buffer + n, value);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars reports too large and too small with the same code and leaves the value unset,
      // so the magnitude tells them apart. `1e400` gives 400 and is an overflow; `1e-400` gives
      // -400 and becomes zero, with its sign kept.
      if (decimal_magnitude(buffer, buffer + n) > 0) return overflowed(out, true, span);
      value = buffer[0] == '-' ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != buffer + n) {
      return fail(Syntax::InvalidNumber, span);
    }
    out = Value(value, span);
    return true;
  }

  // Roughly the decimal exponent of the number's leading digit: positive
  // for values of at least ten, negative for those below one.
  static long long decimal_magnitude(const char* i, const char* end) {
    if (*i == '-') ++i;
    long long integer_digits = 0;
    long long leading_fraction_zeros = 0;
    bool nonzero = false;
    for (; i < end && is_digit(*i); ++i) {
      // Leading zeros do not count, but zeros after the first other digit do.
      if (*i != '0' || nonzero) {
        nonzero = true;
        ++integer_digits;
      }
    }
    if (i < end && *i == '.') {
      for (++i; i < end && is_digit(*i); ++i) {
        if (!nonzero) {
          if (*i == '0') {
            ++leading_fraction_zeros;
          } else {
            nonzero = true;
          }
        }
      }
    }
    // The exponent is capped while it is read, so a very long one cannot overflow the long long.
    long long exponent = 0;
    if (i < end && (*i == 'e' || *i == 'E')) {
      ++i;
      bool minus = i < end && *i == '-';
      if (i < end && (*i == '-' || *i == '+')) ++i;
      for (; i < end && is_digit(*i); ++i)
        exponent = std::min(exponent * 10 + (*i - '0'), 1'000'000'000'000LL);
      if (minus) exponent = -exponent;
    }
    if (!nonzero) return -1;  // zero underflows nowhere
    if (integer_digits > 0) return integer_digits - 1 + exponent;
    return exponent - leading_fraction_zeros - 1;
  }

  // ---- date-times

  bool fixed_digits(const char*& i, int count, unsigned& value) {
    value = 0;
    for (int k = 0; k < count; ++k) {
      if (i >= end_ || !is_digit(*i)) return false;
      value = value * 10 + static_cast<unsigned>(*i - '0');
      ++i;
    }
    return true;
  }

  bool time_of_day(const char*& i, Time& time) {
    // Seconds may be left out, so `07:32` reads as 07:32:00; a fraction is looked for only after
    // seconds.
    unsigned hour, minute, second = 0;
    if (!fixed_digits(i, 2, hour) || i >= end_ || *i != ':') return false;
    ++i;
    if (!fixed_digits(i, 2, minute)) return false;
    if (i < end_ && *i == ':') {
      ++i;
      if (!fixed_digits(i, 2, second)) return false;
      if (i < end_ && *i == '.') {
        ++i;
        if (i >= end_ || !is_digit(*i)) return false;
        std::uint32_t nanosecond = 0;
        int digits = 0;
        for (; i < end_ && is_digit(*i); ++i) {
          // Digits past the ninth are consumed but dropped, so the fraction is cut off and not
          // rounded.
          if (digits < 9) {
            nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(*i - '0');
            ++digits;
          }
        }
        // Scales a short fraction up to nanoseconds: `.5` is read as 5 with one digit and
        // multiplied by ten eight times, giving 500000000.
        for (; digits < 9; ++digits) nanosecond *= 10;
        time.nanosecond = nanosecond;
      }
    }
    // A second of 60 is let through, as leap seconds are written that way.
    if (hour > 23 || minute > 59 || second > 60) return false;
    time.hour = static_cast<std::uint8_t>(hour);
    time.minute = static_cast<std::uint8_t>(minute);
    time.second = static_cast<std::uint8_t>(second);
    return true;
  }

  // Reads with its own pointer `i` and moves p_ only on success. The kind starts as a local date
  // and is raised as a time and then an offset are found.
  bool datetime(Value& out, const char* token_end) {
    const char* start = p_;
    const char* i = p_;
    DateTime value;
    // The span runs to whichever is further, the token's end or the point reached, as `i` may have
    // gone beyond the token into a time after a blank.
    auto invalid = [&] { return fail(Syntax::InvalidDateTime, start, std::max(token_end, i)); };
    if (start[2] == ':') {
      value.kind = DateTimeKind::LocalTime;
      if (!time_of_day(i, value.time)) return invalid();
    } else {
      unsigned year, month, day;
      // The first `-` needs no bounds check, because parse_value() has already seen it at the
      // fifth character.
      if (!fixed_digits(i, 4, year) || *i++ != '-' || !fixed_digits(i, 2, month) || i >= end_ ||
          *i++ != '-' || !fixed_digits(i, 2, day)) {
        return invalid();
      }
      // The month is tested first, so days_in_month() is not reached with a month outside its
      // table.
      if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return invalid();
      value.date = Date{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                        static_cast<std::uint8_t>(day)};
      value.kind = DateTimeKind::LocalDate;
      bool time_follows = i < end_ && (*i == 'T' || *i == 't');
      // A blank separates date and time only when a time follows it.
      if (!time_follows && i + 3 < end_ && *i == ' ' && is_digit(i[1]) && is_digit(i[2]) &&
          i[3] == ':') {
        time_follows = true;
      }
      if (time_follows) {
        // Passes the separator, be it `T`, `t` or a blank.
        ++i;
        if (!time_of_day(i, value.time)) return invalid();
        value.kind = DateTimeKind::LocalDateTime;
        if (i < end_ && (*i == 'Z' || *i == 'z')) {
          ++i;
          value.kind = DateTimeKind::OffsetDateTime;
          value.offset_z = true;
        } else if (i < end_ && (*i == '+' || *i == '-')) {
          bool minus = *i == '-';
          ++i;
          unsigned hours, minutes;
          if (!fixed_digits(i, 2, hours) || i >= end_ || *i++ != ':' ||
              !fixed_digits(i, 2, minutes) || hours > 23 || minutes > 59) {
            return invalid();
          }
          // The sign applies to hours and minutes together: `-07:30` is -(7 * 60 + 30) = -450.
          int offset = static_cast<int>(hours * 60 + minutes);
          value.kind = DateTimeKind::OffsetDateTime;
          value.offset_minutes = static_cast<std::int16_t>(minus ? -offset : offset);
        }
      }
    }
    // The value must end where its token characters end, so `1979-05-27x` is an error. The loop
    // takes `i` to the end of the stray characters so that the span shows them as well.
    if (i < end_ && kClasses.token[static_cast<unsigned char>(*i)]) {
      while (i < end_ && kClasses.token[static_cast<unsigned char>(*i)]) ++i;
      return invalid();
    }
    p_ = i;
    out = Value(value, span_of(start, p_));
    return true;
  }

  // ---- the finished document

  static void finalize(Value& value) {
    // Works down the whole tree. Its recursion is bounded, because parsing has already held the
    // nesting to kMaxDepth.
    if (Table* table = std::get_if<Table>(&value.data_)) {
      // Sorting changes the positions that the slots refer to, and the indexes themselves go away
      // with the parser, so the link is cut first.
      table->index_ = 0;
      std::vector<Entry>& entries = table->entries_;
      auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
      // Keys within a table are unique, so it does not matter that std::sort is not stable.
      // Entries already in order are left as they are.
      if (!std::is_sorted(entries.begin(), entries.end(), by_key))
        std::sort(entries.begin(), entries.end(), by_key);
      for (Entry& entry : entries) finalize(entry.value);
    } else if (Array* elements = std::get_if<Array>(&value.data_)) {
      for (Value& element : *elements) finalize(element);
    }
  }

  std::string_view text_;
  const char* begin_;
  // The cursor: the next byte to read, between begin_ and end_.
  const char* p_;
  const char* end_;
  // Empty until fail() sets it; run() moves it out to the caller.
  std::optional<Error> error_;
  // Scratch space for key(), kept between keys so that the strings can reuse their memory.
  std::vector<KeyPart> parts_;
  // The slots of the indexed tables. A table refers to its own by number and not by pointer,
  // because this vector moves its elements as it grows.
  std::vector<std::vector<std::uint32_t>> indexes_;
};

}  // namespace detail

// The parser lives for this one call, so no state carries over from one document to the next.
Result<Value, Error> parse(std::string_view text) { return detail::Parser(text).run(); }

// The view points at a constant message and so outlives the Overflow it was asked of.
std::string_view Overflow::message() const {
  return kSyntaxMessages[static_cast<int>(floating ? Syntax::FloatOverflow
                                                   : Syntax::IntegerOverflow)];
}

// Turns an overflow that the parser stored as a value into an error at the number's span, or gives
// nothing for other values. Unlike run(), it does not have the document's text, so it attaches no
// source to the error.
std::optional<Error> overflow_error(const Value& value) {
  const Overflow* overflow = value.as_overflow();
  if (overflow == nullptr) return std::nullopt;
  return Error::at(std::string(overflow->message()), value.span());
}

}  // namespace quillmere::config::toml
