/*
 * Pins down the parser and its error type with small documents written out in the tests. Parsing
 * tests pass text to parsed() or refusal(), which record a failure when the outcome is the
 * opposite one, then look up values with at() and compare source slices with spanned(). Spans are
 * byte offsets into the parsed text, so a test that checks them keeps that text at hand. Tests of
 * the error type build their errors directly, which checks positions, rendering and key paths
 * apart from the parser.
 */
#include "config/toml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/float_text.h"

namespace quillmere::config::toml {
namespace {

// The message after `<<` is evaluated only when the expectation fails, so error() is not called on
// a document that parsed. After a failure an empty value is returned and the test goes on.
Value parsed(std::string_view text) {
  auto document = parse(text);
  EXPECT_TRUE(document) << text << "\n" << document.error().display();
  return document ? std::move(*document) : Value();
}

// If the text is accepted after all, the result is an Error without a span, which is why callers
// assert the span before they dereference it.
Error refusal(std::string_view text) {
  auto document = parse(text);
  EXPECT_FALSE(document) << text;
  return document ? Error() : std::move(document).error();
}

// The result refers into `table`: a value taken from a temporary parsed() document must be used
// within the same full expression. The static fallback keeps the reference valid when the key is
// missing.
const Value& at(const Value& table, std::string_view key) {
  static const Value kMissing;
  const Entry* entry = table.as_table() ? table.as_table()->find(key) : nullptr;
  EXPECT_NE(entry, nullptr) << key;
  return entry ? entry->value : kMissing;
}

std::string_view spanned(std::string_view text, Span span) {
  return text.substr(span.start, span.length());
}

TEST(TomlParse, KeyAndValueSpans) {
  std::string text =
      "title = \"x\\ty\"  # c\n"
      "a.'b c' = [1, 2.5]\n"
      "[t . \"u\"]\n"
      "k = { x = true, y = 1979-05-27 }\n";
  Value root = parsed(text);
  const Entry& title = *root.as_table()->find("title");
  EXPECT_EQ(spanned(text, title.key_span), "title");
  // A span covers the value as written, with quotes and escapes, while the value itself holds the
  // decoded tab.
  EXPECT_EQ(spanned(text, title.value.span()), "\"x\\ty\"");
  EXPECT_EQ(*title.value.as_string(), "x\ty");

  const Entry& a = *root.as_table()->find("a");
  // Each part of a dotted key has its own span, so `a` ends before the dot and `'b c'` includes
  // its quotes.
  EXPECT_EQ(spanned(text, a.key_span), "a");
  const Entry& bc = *a.value.as_table()->find("b c");
  EXPECT_EQ(spanned(text, bc.key_span), "'b c'");
  EXPECT_EQ(spanned(text, bc.value.span()), "[1, 2.5]");
  EXPECT_EQ(spanned(text, (*bc.value.as_array())[1].span()), "2.5");

  const Entry& u = *at(root, "t").as_table()->find("u");
  EXPECT_EQ(spanned(text, u.key_span), "\"u\"");
  // A table opened by a header has that header as its span, not the lines below it.
  EXPECT_EQ(spanned(text, u.value.span()), "[t . \"u\"]");
  const Entry& k = *u.value.as_table()->find("k");
  EXPECT_EQ(spanned(text, k.value.span()), "{ x = true, y = 1979-05-27 }");
  const Entry& y = *k.value.as_table()->find("y");
  EXPECT_EQ(spanned(text, y.key_span), "y");
  EXPECT_EQ(spanned(text, y.value.span()), "1979-05-27");
  // The root table spans the whole document, including the comment and the last line feed.
  EXPECT_EQ(root.span(), (Span{0, text.size()}));
}

TEST(TomlParse, TablesInAscendingByteOrder) {
  Value root = parsed("b = 1\nab = 2\n\"\" = 3\nB = 4\na = 5\n\"\xC3\xA9\" = 6\n[z]\n[A]\n");
  std::vector<std::string> keys;
  for (const Entry& entry : *root.as_table()) keys.push_back(entry.key);
  // Order goes by unsigned byte value: the empty key first, capitals before small letters, `ab`
  // before `b`, and the two-byte key last since it starts with 0xC3. Headers and plain keys are
  // sorted together.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a", "ab", "b", "z", "\xC3\xA9"}));

  // Large tables are indexed while parsing; the order and lookups still hold.
  std::string text;
  // Keys are written from k999 down to k0, so neither the order nor the lookups can rest on the
  // order of insertion.
  for (int i = 999; i >= 0; --i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  Value large = parsed(text);
  ASSERT_EQ(large.as_table()->size(), 1000u);
  EXPECT_EQ(large.as_table()->entries().front().key, "k0");
  EXPECT_EQ(large.as_table()->entries().back().key, "k999");
  EXPECT_EQ(at(large, "k500").as_integer()->to_i64(), 500);
  // The repeated key comes after a thousand others, so finding it also tests duplicate detection
  // in a large table.
  EXPECT_EQ(refusal(text + "k500 = 1\n").message, "duplicate key");
}

TEST(TomlParse, IntegerBoundaries) {
  struct Case {
    const char* written;
    const char* decimal;
    const char* found;
  };
  // The found text names a type only outside the 64-bit ranges. Up to 2^64 - 1 and down to -2^63
  // it is plain, one step beyond either it says `i128`, and above 2^127 - 1 it says `u128`.
  const Case cases[] = {
      {"18446744073709551615", "18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "18446744073709551616", "integer `18446744073709551616` as i128"},
      {"-9223372036854775809", "-9223372036854775809", "integer `-9223372036854775809` as i128"},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727",
       "integer `170141183460469231731687303715884105727` as i128"},
      {"-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728",
       "integer `-170141183460469231731687303715884105728` as i128"},
      {"170141183460469231731687303715884105728", "170141183460469231731687303715884105728",
       "integer `170141183460469231731687303715884105728` as u128"},
      {"0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffff", "340282366920938463463374607431768211455",
       "integer `340282366920938463463374607431768211455` as u128"},
      {"0o17", "15", "integer `15`"},
      {"0b1010", "10", "integer `10`"},
      {"-0", "0", "integer `0`"},
      {"+1_000", "1000", "integer `1000`"},
  };
  for (const Case& c : cases) {
    Value root = parsed(std::string("v = ") + c.written);
    const Value& v = at(root, "v");
    ASSERT_NE(v.as_integer(), nullptr) << c.written;
    // The decimal form drops how the number was written: `0o17` gives 15, `+1_000` gives 1000 and
    // `-0` gives 0.
    EXPECT_EQ(v.as_integer()->to_string(), c.decimal);
    EXPECT_EQ(found_value_text(v), c.found);
  }
  EXPECT_EQ(at(parsed("v = 18446744073709551615"), "v").as_integer()->to_u64(),
            18446744073709551615u);
  // A negative integer has no unsigned form, so the conversion yields nothing instead of wrapping
  // round.
  EXPECT_EQ(at(parsed("v = -1"), "v").as_integer()->to_u64(), std::nullopt);

  // The first values past each end: 2^128, -2^127 - 1, and 2^128 again in hexadecimal.
  for (const char* wide :
       {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
        "0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
    // Parsed, and refused by whatever reads it.
    std::string text = std::string("v = ") + wide + "\n";
    // The document itself has to parse; the failure is then drawn from the value, still with the
    // position of the number.
    auto failure = overflow_error(at(parsed(text), "v"));
    ASSERT_TRUE(failure) << wide;
    Error error = *failure;
    EXPECT_EQ(error.message, "integer number overflowed");
    ASSERT_TRUE(error.span);
    EXPECT_EQ(spanned(text, *error.span), wide);
  }
}

TEST(TomlParse, FloatBoundariesAndFoundTexts) {
  struct Case {
    const char* written;
    const char* found;
  };
  // Exponents are written out in full and whole numbers keep `.0`, so `2e3` reads `2000.0`.
  // Overflow and underflow differ: `1e-400` is accepted as zero, while the huge numbers further
  // down are refused.
  const Case cases[] = {
      {"2e3", "floating point `2000.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1e22", "floating point `10000000000000000000000.0`"},
      {"1.7976931348623157e308", nullptr},
      {"1e-400", "floating point `0.0`"},
      {"inf", "floating point `inf`"},
      {"-inf", "floating point `-inf`"},
      {"nan", "floating point `NaN`"},
      {"3_141.592_7", "floating point `3141.5927`"},
  };
  for (const Case& c : cases) {
    Value root = parsed(std::string("v = ") + c.written);
    const Value& v = at(root, "v");
    ASSERT_NE(v.as_float(), nullptr) << c.written;
    // A null text skips the comparison for the largest double, whose written-out form runs to
    // hundreds of digits; its value is checked after the loop.
    if (c.found) {
      EXPECT_EQ(found_value_text(v), c.found);
    }
  }
  EXPECT_EQ(*at(parsed("v = 1.7976931348623157e308"), "v").as_float(), 1.7976931348623157e308);
  EXPECT_EQ(format_float(1e300).size(), 303u);  // 1, 300 zeros, ".0"

  // In `100000e304` neither part is out of range alone, but together they make 1e309, beyond the
  // largest double.
  for (const char* huge : {"1.8e308", "1e309", "-1e400", "100000e304"}) {
    std::string text = std::string("v = ") + huge;
    auto failure = overflow_error(at(parsed(text), "v"));
    ASSERT_TRUE(failure) << huge;
    Error error = *failure;
    EXPECT_EQ(error.message, "floating-point number overflowed") << huge;
    EXPECT_EQ(spanned(text, *error.span), huge);
  }
}

TEST(TomlParse, FoundTextsOfOtherKinds) {
  // Once C++ has read its escapes, the TOML literal string holds two backslashes, kept as they
  // are. The found text escapes each of them again, hence four in the expected output.
  Value root = parsed("s = 'a\"b\\\\c'\nb = true\nt = {}\na = []\nd = 1979-05-27\n");
  EXPECT_EQ(found_value_text(at(root, "s")), "string \"a\\\"b\\\\\\\\c\"");
  EXPECT_EQ(found_value_text(at(root, "b")), "boolean `true`");
  EXPECT_EQ(found_value_text(at(root, "t")), "map");
  EXPECT_EQ(found_value_text(at(root, "a")), "sequence");
  // A date-time is reported as `map`, the same word as for a table.
  EXPECT_EQ(found_value_text(at(root, "d")), "map");
}

TEST(TomlParse, DateTimesKeepTheirKind) {
  struct Case {
    const char* written;
    DateTimeKind kind;
    const char* text;
  };
  // The rendered form is normalised: a space or `t` becomes `T`, `z` becomes `Z`, missing seconds
  // become `:00`, and a fraction is cut, not rounded, after nine digits. A `+00:00` offset stays
  // distinct from `Z`.
  const Case cases[] = {
      {"1979-05-27T07:32:00Z", DateTimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00.999999-07:00", DateTimeKind::OffsetDateTime,
       "1979-05-27T07:32:00.999999-07:00"},
      {"1979-05-27t07:32z", DateTimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
      {"1979-05-27T00:32:00.5+00:00", DateTimeKind::OffsetDateTime, "1979-05-27T00:32:00.5+00:00"},
      {"1979-05-27T07:32:00", DateTimeKind::LocalDateTime, "1979-05-27T07:32:00"},
      {"1979-05-27", DateTimeKind::LocalDate, "1979-05-27"},
      {"07:32:00.1234567891", DateTimeKind::LocalTime, "07:32:00.123456789"},
      {"07:32", DateTimeKind::LocalTime, "07:32:00"},
      {"2000-02-29", DateTimeKind::LocalDate, "2000-02-29"},
  };
  for (const Case& c : cases) {
    // A space may also join a date to a time, so the trailing comment checks that a bare date ends
    // properly when no time follows.
    Value root = parsed(std::string("v = ") + c.written + " # note");
    const DateTime* datetime = at(root, "v").as_datetime();
    ASSERT_NE(datetime, nullptr) << c.written;
    EXPECT_EQ(datetime->kind, c.kind) << c.written;
    EXPECT_EQ(datetime->to_string(), c.text);
  }
  // The sign applies to the minutes too: -(7 * 60 + 30) = -450.
  EXPECT_EQ(at(parsed("v = 1979-05-27T07:32:00-07:30"), "v").as_datetime()->offset_minutes, -450);
  // 1900 was no leap year, being divisible by 100 but not by 400, whereas 29 February 2000 is
  // accepted above. A time alone may not carry an offset.
  for (const char* bad : {"1900-02-29", "1979-13-01", "1979-05-27T24:00:00", "07:32:00.",
                          "1979-05-27T07:32:00+7:00", "07:32Z", "1979-05-27x"}) {
    EXPECT_EQ(refusal(std::string("v = ") + bad).message, "invalid date-time") << bad;
  }
}

TEST(TomlParse, DuplicateKeys) {
  struct Case {
    const char* text;
    const char* marked;  // the key the error points at
  };
  // Besides plain repeats, these cover tables closed to additions: a header may not reopen a table
  // that dotted keys extended, dotted keys may not add to one that a header defined, and inline
  // tables and written-out arrays cannot grow. In `[[a]]` then `[a]` the name already belongs to
  // an array of tables.
  const Case cases[] = {
      {"a = 1\na = 2\n", "a"},
      {"a = 1\n\"a\" = 2\n", "\"a\""},
      {"[t]\n[t]\n", "t"},
      {"a.b = 1\n[a.b]\n", "b"},
      {"[a.b]\n[a]\nb.c = 1\n", "b"},
      {"[a.b.c]\n[a]\nb.c.d = 1\n", "c"},
      {"[a.b.c]\n[a]\nb.d = 1\n[a.b]\n", "b"},
      {"a = {}\n[a.b]\n", "a"},
      {"a = []\n[[a]]\n", "a"},
      {"[[a]]\n[a]\n", "a"},
      {"t = { x = 1, x = 2 }\n", "x"},
      {"a = 1\na.b = 2\n", "a"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    Error error = refusal(text);
    EXPECT_EQ(error.message, "duplicate key") << text;
    ASSERT_TRUE(error.span) << text;
    EXPECT_EQ(spanned(text, *error.span), c.marked) << text;
    // The last occurrence is the one refused.
    EXPECT_EQ(error.span->start, text.rfind(c.marked)) << text;
  }
  // Implicit tables may be defined once; sub-tables may grow under dotted ones.
  parsed("[a.b]\nx = 1\n[a]\ny = 2\n");
  // A successful parse is the whole check here. `apple` comes from a dotted key, yet a header may
  // still add `texture` beneath it.
  parsed("[f]\napple.color = 1\n[f.apple.texture]\nsmooth = true\n");
  // Each `[[a]]` starts a new element, so the second `b.c` lands in a different table.
  parsed("[[a]]\nb.c = 1\n[[a]]\nb.c = 2\n");
  // This differs from the refused case above only in the last header: `[a.b.e]` adds a table below
  // `b`, whereas `[a.b]` would define `b` again.
  parsed("[a.b.c]\n[a]\nb.d = 1\n[a.b.e]\n");
}

TEST(TomlParse, NestingIsBounded) {
  auto nested = [](std::size_t levels) {
    return "v = " + std::string(levels, '[') + std::string(levels, ']') + "\n";
  };
  // The limit is inclusive: exactly kMaxDepth levels parse, and one more is refused.
  parsed(nested(kMaxDepth));
  std::string deep = nested(kMaxDepth + 1);
  Error error = refusal(deep);
  EXPECT_EQ(error.message, "nesting too deep");
  // The brackets start after the four bytes of `v = `, so the first kMaxDepth of them end at
  // offset 3 + kMaxDepth.
  EXPECT_EQ(error.span->start, 4 + kMaxDepth);  // the bracket one level too deep

  std::string inline_tables;
  // These tables are left unclosed, so this message shows that the parser stops at the limit on
  // its way down, before it could meet the missing ends.
  for (std::size_t i = 0; i < 100000; ++i) inline_tables += "{a=";
  EXPECT_EQ(refusal("v = " + inline_tables).message, "nesting too deep");

  std::string dotted = "a";
  // Each part of a dotted key opens a level of tables, so the bound has to hold without any
  // brackets, in keys and headers alike.
  for (std::size_t i = 0; i < 100000; ++i) dotted += ".a";
  EXPECT_EQ(refusal(dotted + " = 1\n").message, "nesting too deep");
  EXPECT_EQ(refusal("[" + dotted + "]\n").message, "nesting too deep");
}

TEST(TomlParse, SyntaxErrorsArePositioned) {
  struct Case {
    const char* text;
    const char* message;
    std::uint64_t line;
    std::uint64_t column;
  };
  // An unterminated string is reported at its opening quote, but a missing separator at the
  // character found in its place: in `a = [1 2]` that is the `2`, column 8. Columns count
  // characters, so `\xC3\xA9` takes one and the stray `\xFF` is at column 7. A CR alone starts no
  // new line.
  const Case cases[] = {
      {"a = \"abc\nb = 1\n", "unterminated string", 1, 5},
      {"a = 1 b = 2\n", "expected a line end", 1, 7},
      {"a 1\n", "expected `=` after the key", 1, 3},
      {"= 1\n", "expected a key", 1, 1},
      {"a =\n", "expected a value", 1, 4},
      {"a = [1 2]\n", "expected `,` or `]`", 1, 8},
      {"a = {x = 1 y = 2}\n", "expected `,` or `}`", 1, 12},
      {"a = 01\n", "leading zeros are not allowed", 1, 5},
      {"a = 1__0\n", "invalid number", 1, 5},
      {"a = \"\\q\"\n", "invalid escape sequence", 1, 6},
      {"a = \"\\uD800\"\n", "escape is not a Unicode scalar value", 1, 6},
      {"a = 1\r\nb = \x01\n", "expected a value", 2, 5},
      {"# \x7f\n", "control character not allowed", 1, 3},
      {"a = 1\rb = 2\n", "carriage return without line feed", 1, 6},
      {"a = \"\xC3\xA9\xFF\"\n", "invalid UTF-8", 1, 7},
      {"\"\"\"k\"\"\" = 1\n", "a key cannot be a multi-line string", 1, 1},
      {"[a\n", "expected `]`", 1, 3},
      {"[[a]\n", "expected `]]`", 1, 5},
      {"s = '''x''''''\n", "too many quotes at the end of the string", 1, 9},
  };
  for (const Case& c : cases) {
    Error error = refusal(c.text);
    EXPECT_EQ(error.message, c.message) << c.text;
    auto location = error.location();
    ASSERT_TRUE(location) << c.text;
    EXPECT_EQ(location->line, c.line) << c.text;
    EXPECT_EQ(location->column, c.column) << c.text;
    // The parser attaches the text itself, which is what lets location() work without an argument
    // above.
    EXPECT_EQ(error.source, c.text);
  }
}

TEST(TomlParse, OneOneFeatures) {
  // Inline tables may hold line ends, comments and a trailing comma. In `m` a backslash at a line
  // end removes the break and the blanks after it, but the space before it stays, giving `x y`. In
  // `q` two quotes next to each delimiter belong to the content.
  Value root = parsed(
      "t = {\n  a = 1, # one\n  b = '\\x',\n}\n"
      "e = \"\\e\\x41\\u00e9\\U0001F600\"\n"
      "m = \"\"\"\\\n   x \\\r\n  y\"\"\"\n"
      "q = '''''a'''''\n"
      "crlf = \"\"\"a\r\nb\"\"\"\n");
  EXPECT_EQ(at(root, "t").as_table()->size(), 2u);
  // The literal is split because C++ would take the `A` as another hexadecimal digit of `\x1b`.
  EXPECT_EQ(*at(root, "e").as_string(),
            "\x1b"
            "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*at(root, "m").as_string(), "x y");
  EXPECT_EQ(*at(root, "q").as_string(), "''a''");
  // A CRLF inside a multi-line string is read as a single line feed.
  EXPECT_EQ(*at(root, "crlf").as_string(), "a\nb");
  // The leading byte order mark is skipped; otherwise it would become part of the first key and
  // the lookup would fail.
  EXPECT_TRUE(parsed("\xEF\xBB\xBF"
                     "a = 1")
                  .as_table()
                  ->find("a"));
}

TEST(TomlError, LocationCountsCharactersAndLineFeeds) {
  struct Case {
    std::string text;
    Span span;
    Location location;
  };
  // A location lists line, column, byte offset and length. In the second case two characters take
  // five bytes, so `x` at offset 6 is the fourth character. A reversed span gives length 0.
  const Case cases[] = {
      {"ab", {0, 1}, {1, 1, 0, 1}},
      {"\xC3\xA9\xE2\x82\xAC x", {6, 7}, {1, 4, 6, 1}},
      {"a\r\nb\tc", {5, 6}, {2, 3, 5, 1}},
      {"a\r\n", {1, 2}, {1, 2, 1, 1}},  // the CR belongs to the first line
      {"abc", {10, 12}, {1, 4, 3, 2}},  // beyond the end: at the end
      {"abc", {2, 1}, {1, 3, 2, 0}},
  };
  for (const Case& c : cases) {
    Error error = Error::at("m", c.span).with_source(c.text);
    EXPECT_EQ(error.location(), c.location) << c.text;
  }
  // Without a span there is no position, even when the text is known.
  EXPECT_EQ(Error().with_source("x").location(), std::nullopt);
}

TEST(TomlError, Rendering) {
  struct Case {
    std::string text;
    Span span;
    std::string display;
  };
  const Case cases[] = {
      {"default_profile = 'a'\ndefaults = 1\n",
       {22, 30},
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | defaults = 1\n"
       "  | ^^^^^^^^\n"
       "M\n"},
      // Columns and carets count characters, not bytes.
      {"\xC3\xA9\xC3\xA9 = \"\xE2\x82\xAC\xE2\x82\xAC\"\n",
       {7, 15},
       "TOML parse error at line 1, column 6\n"
       "  |\n"
       "1 | \xC3\xA9\xC3\xA9 = \"\xE2\x82\xAC\xE2\x82\xAC\"\n"
       "  |      ^^^^\n"
       "M\n"},
      // A tab is one character; CRLF shows no CR; carets stop at the line end.
      {"x = 1\r\n\tk = 'abc\r\nz = 2\r\n",
       {12, 40},
       "TOML parse error at line 2, column 6\n"
       "  |\n"
       "2 | \tk = 'abc\n"
       "  |      ^^^^\n"
       "M\n"},
      // At the end of a line or of the text: one caret after the last character.
      {"a = \"x",
       {6, 6},
       "TOML parse error at line 1, column 7\n"
       "  |\n"
       "1 | a = \"x\n"
       "  |       ^\n"
       "M\n"},
      {std::string(9, '\n') + "\nk\xFF",
       {11, 12},
       "TOML parse error at line 11, column 2\n"
       "   |\n"
       "11 | k\xEF\xBF\xBD\n"
       "   |  ^\n"
       "M\n"},
  };
  for (const Case& c : cases) {
    Error error = Error::at("M", c.span).with_source(c.text);
    // The path is set to show that it is left out once the source line is displayed.
    error.key_path = {"not", "shown"};
    EXPECT_EQ(error.display(), c.display) << c.text;
  }

  Error plain;
  plain.message = "missing field `x`";
  EXPECT_EQ(plain.display(), "missing field `x`\n");
  // Parts are joined with dots and not quoted, so the key `a.b` looks like two parts in the
  // output.
  plain.key_path = {"profiles", "a.b", "command"};
  EXPECT_EQ(plain.display(), "missing field `x`\nin `profiles.a.b.command`\n");
  // A span alone is not enough for the long form; without the text only the message is printed.
  Error no_source = Error::at("M", {0, 1});
  EXPECT_EQ(no_source.display(), "M\n");
}

TEST(TomlError, ReadersExtendTheError) {
  Error error = Error::at("inner", {5, 6});
  // Calls run from the innermost entry outwards. Each puts its key in front, while the wider spans
  // they offer leave the original {5, 6} in place.
  error.in_entry("stdin", {1, 9}).in_entry("stdio", {0, 20});
  EXPECT_EQ(error.span, (Span{5, 6}));
  EXPECT_EQ(error.key_path, (std::vector<std::string>{"stdio", "stdin"}));
  // An error raised without a position takes the span of the value it is reported for.
  Error unplaced;
  unplaced.in_entry("a", {3, 4});
  EXPECT_EQ(unplaced.span, (Span{3, 4}));
}

}  // namespace
}  // namespace quillmere::config::toml
