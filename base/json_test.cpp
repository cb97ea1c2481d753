/*
 * Tests the streaming Reader, the Writer, the SHA-256 helpers and the reading of captured values,
 * down to exact error texts and positions. Most reader tests go through read_doc, which calls
 * read_grant for a map entry, which calls read_cap for an approved item. Each of these passes
 * read_struct a static field table and a callback that receives an index into that table, so table
 * order and callback branches must agree. write_doc emits the same shape, so a document can be
 * written and read back. Failure cases carry an '@' in the input, from which the expected column
 * is computed.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::json {
namespace {

// A small store document, read the way the grant store reads its own.
struct Cap {
  // An index into kAccess, not the text itself: read_cap stores it and write_doc turns it back
  // into a name.
  std::size_t operation = 0;
  std::string path;
  friend bool operator==(const Cap&, const Cap&) = default;
};
struct Grant {
  // An index into kPlatforms, so "windows" is 2.
  std::size_t platform = 0;
  std::vector<Cap> approved;
  // Empty both when the member is absent and when it is null. An explicit 0 is a value and stays
  // distinct from empty.
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};
struct Doc {
  std::uint32_t schema_version = 0;
  std::map<std::string, Grant> grants;
  friend bool operator==(const Doc&, const Doc&) = default;
};

// Stored indices and the name lists in error messages both follow this order, so reordering the
// names changes what the expected values below mean.
constexpr std::string_view kPlatforms[] = {"linux", "macos", "windows"};
constexpr std::string_view kAccess[] = {"read", "write", "deny"};

Status read_cap(Reader& r, Cap& cap) {
  // Index 0 of this table is operation and index 1 is path; the callback below relies on it.
  static constexpr Field kFields[] = {{"operation"}, {"path"}};
  static constexpr StructShape kShape{"FilesystemCapability", kFields};
  // In an object the members arrive in the order of the input, so the callback may see field 1
  // before field 0. It must not depend on one having been read before the other.
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      QM_ASSIGN_OR_RETURN(cap.operation, r.read_unit_variant(kAccess));
    } else {
      QM_ASSIGN_OR_RETURN(cap.path, r.read_string());
    }
    return {};
  });
}

Status read_grant(Reader& r, Grant& grant) {
  // expires_at may be missing from an object, yet the array form still needs its place:
  // ["windows",[],5] takes the 5 as expires_at and is refused with length 3 where 4 are expected.
  static constexpr Field kFields[] = {
      {"platform"}, {"approved"}, {"expires_at", Missing::kAbsentInObject}, {"issued_at"}};
  static constexpr StructShape kShape{"StoredGrant", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0: {
        QM_ASSIGN_OR_RETURN(grant.platform, r.read_unit_variant(kPlatforms));
        break;
      }
      case 1:
        return r.read_seq([&](Reader& r) -> Status {
          // The item is appended first and then filled where it lies. If read_cap fails, a partly
          // filled Cap stays in the vector, which does no harm in read_doc because the grant is
          // dropped along with the error.
          grant.approved.emplace_back();
          return read_cap(r, grant.approved.back());
        });
      case 2: {
        // A false result means that no null was there and the value is still unread, so read_u64
        // can take it next.
        QM_ASSIGN_OR_RETURN(bool null, r.read_null());
        if (null) {
          grant.expires_at.reset();
        } else {
          QM_ASSIGN_OR_RETURN(grant.expires_at, r.read_u64());
        }
        break;
      }
      // Only index 3, issued_at, gets here. A field added to the table without a case of its own
      // would land here too.
      default:
        QM_ASSIGN_OR_RETURN(grant.issued_at, r.read_u64());
        break;
    }
    return {};
  });
}

Result<Doc, Error> read_doc(std::string_view bytes) {
  // Only schema_version is required. With kDefault, grants may be left out of both forms, so [2]
  // is a complete document.
  static constexpr Field kFields[] = {{"schema_version"}, {"grants", Missing::kDefault}};
  static constexpr StructShape kShape{"StoreDocument", kFields};
  // The nested callbacks fill this by reference. It is returned only once read_document has
  // succeeded, so a caller never gets a partly read document.
  Doc doc;
  Reader reader(bytes);
  QM_RETURN_IF_ERROR(reader.read_document([&](Reader& r) {
    return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
      if (field == 0) {
        QM_ASSIGN_OR_RETURN(doc.schema_version, r.read_u32());
        return {};
      }
      doc.grants.clear();
      return r.read_map([&](Reader& r, std::string&& key) -> Status {
        // A fresh Grant for each key keeps members of one entry from leaking into the next, such
        // as an expires_at that the next entry leaves out.
        Grant grant;
        QM_RETURN_IF_ERROR(read_grant(r, grant));
        // insert_or_assign makes the later of two equal keys win; emplace would keep the earlier
        // one. Nothing is stored unless read_grant succeeded.
        doc.grants.insert_or_assign(std::move(key), std::move(grant));
        return {};
      });
    });
  }));
  return doc;
}

// Cases mark with '@' the byte where the reader stops; the message must end
// in that position (all on line 1).
struct Case {
  std::string marked;
  std::string text;
};

std::string expected_message(const Case& c) {
  // The zero-based index of the mark equals the number of bytes before it, which is the one-based
  // column of the last of these bytes. In {"grants":{}}@ thirteen bytes come before the mark,
  // giving column 13. An input of only the mark gives column 0.
  std::size_t at = c.marked.find('@');
  return c.text + " at line 1 column " + std::to_string(at);
}

std::string unmarked(std::string marked) {
  // The text must contain a mark: without one, find returns npos and erase throws. Only the first
  // '@' is removed.
  marked.erase(marked.find('@'), 1);
  return marked;
}

// If one input is wrongly accepted, ASSERT_FALSE leaves the function and the remaining cases are
// not run. A wrong message is only recorded, and the loop goes on.
void expect_failures(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto doc = read_doc(unmarked(c.marked));
    ASSERT_FALSE(doc) << c.marked;
    EXPECT_EQ(doc.error().display(), expected_message(c)) << c.marked;
  }
}

// Leaves the document and the grants object open, so a well-formed case appends a grant and then
// two closing braces. The prefix is 34 bytes long, so an appended grant starts at column 35.
const std::string kGrantPrefix = R"({"schema_version":2,"grants":{"k":)";

TEST(JsonReader, ReadsDocumentsInEveryForm) {
  // The value that several inputs below must produce, whatever form they use: platform 2 is
  // "windows" and operation 0 is "read".
  Grant windows{
      .platform = 2, .approved = {{0, "C:\\x"}}, .expires_at = std::nullopt, .issued_at = 5};
  struct Good {
    std::string input;
    Doc expected;
  };
  const std::vector<Good> cases = {
      {R"({"schema_version":2})", {2, {}}},
      {" \t\r\n[2] \r\n", {2, {}}},
      {R"({"grants":{},"schema_version":1})", {1, {}}},
      // Keys compare after their escapes are decoded; white space of all four kinds.
      {"{\r\n\t\"schema\\u005fversion\" :\r\n 4 }", {4, {}}},
      {kGrantPrefix +
           R"({"platform":"windows","approved":[{"operation":"read","path":"C:\\x"}],"issued_at":5}}})",
       {2, {{"k", windows}}}},
      // Array forms, the enumeration object form, null expiry.
      {kGrantPrefix + R"(["windows",[["read","C:\\x"]],null,5]}})", {2, {{"k", windows}}}},
      {kGrantPrefix +
           R"({"platform":{"windows":null},"approved":[["read","C:\\x"]],"expires_at":null,"issued_at":5}}})",
       {2, {{"k", windows}}}},
      // Undeclared members at every level, of any shape, are skipped.
      {R"({"x":[{"y":[1,-2.5e3,{"z":null}]}],"schema_version":2,"grants":{"k":{"q":"\udc00)"
       "\xff"
       R"(",)"
       R"("platform":"windows","approved":[{"path":"C:\\x","n":{},"operation":"read"}],"issued_at":5}},"e":true})",
       {2, {{"k", windows}}}},
      // A repeated grant key keeps the later entry.
      {kGrantPrefix + R"(["linux",[],null,1],"k":["windows",[["read","C:\\x"]],null,5]}})",
       {2, {{"k", windows}}}},
  };
  for (const auto& c : cases) {
    auto doc = read_doc(c.input);
    ASSERT_TRUE(doc) << c.input << ": " << doc.error().display();
    EXPECT_EQ(*doc, c.expected) << c.input;
  }
}

TEST(JsonReader, OptionalMembers) {
  auto absent = read_doc(kGrantPrefix + R"({"platform":"linux","approved":[],"issued_at":1}}})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->grants.at("k").expires_at.has_value());
  auto zero = read_doc(kGrantPrefix +
                       R"({"platform":"linux","approved":[],"expires_at":0,"issued_at":1}}})");
  ASSERT_TRUE(zero);
  // Comparing with an engaged optional checks that 0 was stored as a value; an empty optional
  // would not be equal to it.
  EXPECT_EQ(zero->grants.at("k").expires_at, std::optional<std::uint64_t>(0));
}

TEST(JsonReader, RecordMessages) {
  const std::string p = kGrantPrefix;
  // 4294967296 is 2^32, too large for u32 but still reported as an integer. 18446744073709551616
  // is 2^64, which no longer fits 64 bits, so it is reported as floating point. So are -0 and 1e2:
  // a whole value is not enough, the number must also be written as an integer. A scalar of the
  // wrong type is marked after its last byte, an array or object of the wrong type before its
  // opening bracket.
  expect_failures({
      {R"({"grants":{}}@)", "missing field `schema_version`"},
      {R"({"schema_version":2,"schema_version"@:2})", "duplicate field `schema_version`"},
      {R"({"schema_version":2,"schema_version" @:2})", "duplicate field `schema_version`"},
      {R"([]@)", "invalid length 0, expected struct StoreDocument with 2 elements"},
      {R"([2,{},3@])", "trailing characters"},
      {R"([2,{},]@)", "trailing comma"},
      {R"("doc"@)", "invalid type: string \"doc\", expected struct StoreDocument"},
      {R"(7@)", "invalid type: integer `7`, expected struct StoreDocument"},
      {R"({"schema_version":2,"grants":null@})", "invalid type: null, expected a map"},
      {R"({"schema_version":2,"grants":@[]})", "invalid type: sequence, expected a map"},
      {R"({"schema_version":4294967296@})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":-1@})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1.0@})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema_version":-0@})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"schema_version":1e2@})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"schema_version":18446744073709551616@})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {R"({"schema_version":true@})", "invalid type: boolean `true`, expected u32"},
      {R"({"schema_version":"2"@})", "invalid type: string \"2\", expected u32"},
      {R"({"schema_version":"a\"\\\tb\u0001\u00e9\u0301"@})",
       "invalid type: string \"a\\\"\\\\\\tb\\u{1}\xC3\xA9\\u{301}\", expected u32"},
      {p + R"({"platform":"windows","approved":[],"issued_at":-1@}}})",
       "invalid value: integer `-1`, expected u64"},
      {p + R"({"platform":"windows","approved":[],"issued_at":1.0@}}})",
       "invalid type: floating point `1.0`, expected u64"},
      {p + R"({"platform":"windows","approved":[]}@}})", "missing field `issued_at`"},
      {p + R"({"approved":[]}@}})", "missing field `platform`"},
      {p + R"({"platform":"windows","approved":[],"approved"@:[]}}})",
       "duplicate field `approved`"},
      {p + R"(["windows",[],5]@}})",
       "invalid length 3, expected struct StoredGrant with 4 elements"},
      {p + R"({"platform":"Windows"@}}})",
       "unknown variant `Windows`, expected one of `linux`, `macos`, `windows`"},
      {p + R"({"platform":{"Windows"@:null}}})",
       "unknown variant `Windows`, expected one of `linux`, `macos`, `windows`"},
      {p + R"({"platform":2@}}})", "expected value"},
      {p + R"({"platform":{"windows":1@}}})", "invalid type: integer `1`, expected unit"},
      {p + R"({"platform":{"windows":null@,"linux":null}}})", "expected value"},
      {p + R"({"platform":{}@}})", "expected value"},
      {p + R"({"platform":{7@:null}}})", "invalid type: integer `7`, expected variant identifier"},
      {p + R"({"platform":"linux","approved":@{}}})", "invalid type: map, expected a sequence"},
      {p + R"({"platform":"linux","approved":[["read"]@]}})",
       "invalid length 1, expected struct FilesystemCapability with 2 elements"},
      {p + R"({"platform":"linux","approved":[{"operation":"read","path":7@}]}})",
       "invalid type: integer `7`, expected a string"},
      {p + R"({"platform":"linux","approved":[{"operation":"execute"@}]}})",
       "unknown variant `execute`, expected one of `read`, `write`, `deny`"},
  });
}

TEST(JsonReader, SyntaxMessages) {
  // Several faults appear twice, once in a declared member and once under the undeclared "x",
  // because skipped values must still be valid JSON. The messages can differ: a trailing comma in
  // the document object is "trailing comma", but inside a skipped object it is "key must be a
  // string". In a key, a control character is reported at its own column, while bytes that are not
  // UTF-8 are reported at the closing quote.
  expect_failures({
      {"@", "EOF while parsing a value"},
      {"\xEF@\xBB\xBF{}", "expected value"},
      {R"({"schema_version":2}{@})", "trailing characters"},
      {R"({"schema_version":2,}@)", "trailing comma"},
      {R"({"schema_version" 2@})", "expected `:`"},
      {R"({"schema_version":2 "@grants":{}})", "expected `,` or `}`"},
      {R"({"schema_version":2,7@:1})", "key must be a string"},
      {R"({"schema_version":2@)", "EOF while parsing an object"},
      {R"({"schema_version":@)", "EOF while parsing a value"},
      {R"({"schema_version@)", "EOF while parsing a string"},
      {R"({"schema_version":tru}@)", "expected ident"},
      {R"({"schema_version":nu@)", "EOF while parsing a value"},
      {R"({"schema_version":01@})", "invalid number"},
      {R"({"schema_version":1.}@)", "invalid number"},
      {R"({"schema_version":1e}@)", "invalid number"},
      {R"({"schema_version":-}@)", "invalid number"},
      {R"({"schema_version":1e400@})", "number out of range"},
      {R"({"schema_version":2,"x":[1,2@)", "EOF while parsing a list"},
      {R"({"schema_version":2,"x":[1 2@]})", "expected `,` or `]`"},
      {R"({"schema_version":2,"x":{"a":1 2@}})", "expected `,` or `}`"},
      {R"({"schema_version":2,"x":[1,]@})", "expected value"},
      {R"({"schema_version":2,"x":{"a" 1@}})", "expected `:`"},
      {R"({"schema_version":2,"x":{"a":1,}@})", "key must be a string"},
      {R"({"schema_version":2,"x":01@})", "invalid number"},
      {R"({"schema_version":2,"x":1.}@)", "invalid number"},
      {R"({"schema_version":2,"x":-}@)", "invalid number"},
      {R"({"x":"a\q@b"})", "invalid escape"},
      {R"({"x":"\u12G4@"})", "invalid escape"},
      {R"({"x":"\u12@)", "EOF while parsing a string"},
      {"{\"schema_version\":2,\"grants\":{\"a\x01@\":1}}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"schema_version":2,"grants":{"\ud800"@:1}})", "unexpected end of hex escape"},
      {R"({"schema_version":2,"grants":{"\ud800\n@":1}})", "unexpected end of hex escape"},
      {R"({"schema_version":2,"grants":{"\ud800\u0041@":1}})",
       "lone leading surrogate in hex escape"},
      {R"({"schema_version":2,"grants":{"\udc00@":1}})", "lone leading surrogate in hex escape"},
      {"{\"schema_version\":2,\"grants\":{\"\xff\"@:1}}", "invalid unicode code point"},
      {"{\"schema_version\":2,\"grants\":{\"\xed\xa0\x80\"@:1}}", "invalid unicode code point"},
  });
  // The one code no input of this reader reaches.
  EXPECT_EQ(error_code_text(ErrorCode::kExpectedDoubleQuote), "expected `\"`");
}

// The control character is byte 8, yet the expected column is 7, the last byte before it. In a
// grant key, as in SyntaxMessages, the column is that of the control character itself. This input
// has no '@' form, so the whole message is written out.
TEST(JsonReader, ControlCharacterInSkippedTextStopsBeforeIt) {
  auto doc = read_doc("{\"x\":\"a\x01\"}");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().display(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7");
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
  auto doc = read_doc(
      "{\n  \"schema_version\": 2,\n  \"grants\": {\n    \"k\": {\"platform\": \"x\"}\n  }\n}");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().display(),
            "unknown variant `x`, expected one of `linux`, `macos`, `windows` at line 4 column 25");
  // White space after the document is allowed, line breaks included, so the error falls on the x
  // itself: two spaces, then column 3.
  auto trailing = read_doc("{\"schema_version\": 2}\n\n  x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 3 column 3");
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Building a value tree stops at a fixed depth: 127 nested arrays pass, and the 128th opening
  // bracket is refused at its own column, 128.
  EXPECT_TRUE(Reader(nested(127)).read_document([](Reader& r) { return r.read_value(); }));
  auto deep = Reader(nested(128)).read_document([](Reader& r) { return r.read_value(); });
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkipsUndeclaredValuesOfAnyDepthWithoutRecursion) {
  // Far beyond the 127 levels that read_value accepts. A skip that recursed once per level would
  // risk exhausting the stack.
  const int depth = 1'000'000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto doc = read_doc(R"({"x":)" + deep + R"(,"schema_version":3})");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->schema_version, 3u);
  std::string objects;
  // Repeats an object with one member, each holding the next, around a final 1, so objects are
  // covered as well as arrays.
  for (int i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(read_doc(R"({"schema_version":3,"x":)" + objects + "}"));
  // The closing brace comes where the innermost array expects its first element or its end.
  auto broken = read_doc(R"({"schema_version":3,"x":)" + std::string(depth, '[') + "}");
  ASSERT_FALSE(broken);
  // text() gives the message without its position, so the column need not be worked out here.
  EXPECT_EQ(broken.error().text(), "expected value");
}

TEST(JsonReader, IntegersAreExact) {
  struct Number {
    std::string input;
    std::string result;
  };
  // Returns either the number or the full error message as a string, so that accepted and refused
  // inputs can be compared alike.
  auto u64 = [](std::string_view input) -> std::string {
    auto v = Reader(input).read_document([](Reader& r) { return r.read_u64(); });
    return v ? std::to_string(*v) : v.error().display();
  };
  auto i64 = [](std::string_view input) -> std::string {
    auto v = Reader(input).read_document([](Reader& r) { return r.read_i64(); });
    return v ? std::to_string(*v) : v.error().display();
  };
  EXPECT_EQ(u64("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64("0"), "0");
  // This is 2^53 + 1, which a double cannot hold; going through floating point would change the
  // last digit.
  EXPECT_EQ(u64("9007199254740993"), "9007199254740993");
  EXPECT_EQ(i64("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(i64("9223372036854775807"), "9223372036854775807");
  // 2^63 is one too large for i64 but still fits an unsigned 64-bit integer, so the message calls
  // it an integer out of range.
  EXPECT_EQ(i64("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One below the smallest i64 fits neither 64-bit type. It is therefore reported as floating
  // point, in its shortest digits padded with zeros.
  EXPECT_EQ(
      i64("-9223372036854775809"),
      "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20");
  auto u16 = Reader("65536").read_document([](Reader& r) { return r.read_u16(); });
  EXPECT_EQ(u16.error().display(),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  auto u8 = Reader("[256]").read_document([](Reader& r) {
    // The text passed in is what an error of wrong length would quote as expected. Here the length
    // is right and the element fails instead, at the last digit of 256, column 4.
    return r.read_tuple(1, "an array of length 1", [](Reader& r, std::size_t) -> Status {
      QM_RETURN_IF_ERROR(r.read_u8());
      return {};
    });
  });
  EXPECT_EQ(u8.error().display(), "invalid value: integer `256`, expected u8 at line 1 column 4");
}

TEST(JsonReader, FixedLengthArrays) {
  auto read16 = [](std::string_view input) {
    return Reader(input).read_document([](Reader& r) {
      return r.read_tuple(16, "an array of length 16", [](Reader& r, std::size_t) -> Status {
        // The number is read and dropped; only whether it fits a u8 matters here.
        QM_RETURN_IF_ERROR(r.read_u8());
        return {};
      });
    });
  };
  auto numbers = [](int n) {
    std::string out = "[";
    // Puts a comma before every number but the first, so a list of n numbers takes 2n + 1 bytes.
    for (int i = 0; i < n; ++i) out += (i ? ",1" : "1");
    return out + "]";
  };
  EXPECT_TRUE(read16(numbers(16)));
  // Fifteen numbers take 31 bytes, and the shortage is noticed at the closing bracket, column 31.
  EXPECT_EQ(read16(numbers(15)).error().display(),
            "invalid length 15, expected an array of length 16 at line 1 column 31");
  // Sixteen numbers with their commas, after the opening bracket, fill 33 bytes. The seventeenth
  // starts at column 34, where the reader stops without counting the rest.
  EXPECT_EQ(read16(numbers(17)).error().display(), "trailing characters at line 1 column 34");
}

// White space around the value is accepted, but there is no conversion: neither the number 1 nor
// the text "true" counts as a boolean.
TEST(JsonReader, Booleans) {
  auto read = [](std::string_view input) -> std::string {
    auto v = Reader(input).read_document([](Reader& r) { return r.read_bool(); });
    return v ? (*v ? "true" : "false") : v.error().display();
  };
  EXPECT_EQ(read(" true "), "true");
  EXPECT_EQ(read("false"), "false");
  EXPECT_EQ(read("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(read("\"true\""),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

TEST(JsonReader, TextsDecodeEscapes) {
  auto text = Reader(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").read_document([](Reader& r) {
    return r.read_string();
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // Here the two bytes of the last character stand unescaped in the input and must pass through
  // unchanged.
  auto raw =
      Reader("\"C:\\\\work \xC3\xA9\"").read_document([](Reader& r) { return r.read_string(); });
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "C:\\work \xC3\xA9");
}

TEST(JsonFloatText, ShortestFormWithDecimalPoint) {
  // The text never uses an exponent, and whole numbers keep a ".0" so that they still read as
  // floating point. The smallest positive double, 5e-324, therefore needs 323 zeros after the
  // point before its 5, and 1e300 needs 300 zeros before the point.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {0.00001, "0.00001"},
      {1e-6, "0.000001"},
      {123456789012345680.0, "123456789012345680.0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1e300, "1" + std::string(300, '0') + ".0"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(Unexpected::floating(value).display(), "floating point `" + text + "`") << value;
}

// --- writers

std::string write(Style style, FunctionRef<void(Writer&)> body) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, style);
  body(w);
  // The writer holds text back in a buffer, so without this call the string returned could lack
  // its end.
  w.flush();
  return out;
}

// Shows the call order the writer needs: a key before each member value, and an end for each
// begin. Commas, line breaks and indentation come from the writer, so the same calls serve both
// styles.
void write_empty_store(Writer& w) {
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(2);
  w.key("grants");
  w.begin_object();
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, EmptyStore) {
  std::string pretty = write(Style::kPretty, write_empty_store);
  // The empty grants object stays as {} with no line break inside, and no newline follows the last
  // brace.
  EXPECT_EQ(pretty, "{\n  \"schema_version\": 2,\n  \"grants\": {}\n}");
  EXPECT_EQ(pretty.size(), 41u);
  std::string compact = write(Style::kCompact, [](Writer& w) { write_empty_store(w); });
  EXPECT_EQ(compact, R"({"schema_version":2,"grants":{}})");
  EXPECT_EQ(compact.size(), 32u);
}

void write_one_grant_store(Writer& w) {
  // Used both as the key of the grant and as its request_digest.
  const std::string id = "4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a";
  // Writes a member whose value is a text. Null, number and nested values need key() followed by
  // their own call.
  auto member = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(2);
  w.key("grants");
  w.begin_object();
  w.key(id);
  w.begin_object();
  member("request_digest", id);
  member("tool_id", "quillmere-python");
  member("tool_version", "0.5.0");
  member("manifest_digest", "9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c");
  member("config_digest", "07e307e307e307e307e307e307e307e307e307e307e307e307e307e307e307e3");
  member("platform", "windows");
  member("architecture", "x86_64");
  w.key("approved");
  w.begin_object();
  w.key("filesystem");
  w.begin_array();
  w.begin_object();
  member("operation", "read");
  member("path", "C:\\work\\repo");
  w.end_object();
  w.begin_object();
  member("operation", "write");
  member("path", "C:\\work\\repo\\out");
  w.end_object();
  w.end_array();
  w.key("network");
  w.begin_array();
  w.begin_object();
  member("endpoint", "network://enabled");
  w.end_object();
  w.end_array();
  w.key("child_processes");
  w.begin_array();
  w.end_array();
  w.end_object();
  member("scope", "persistent");
  w.key("expires_at");
  w.null();
  w.key("issued_at");
  w.unsigned_integer(1767225600);
  w.end_object();
  w.end_object();
  w.end_object();
}

// Compared byte for byte, so indentation and member order matter and there is no newline at the
// end. In a raw literal the doubled backslashes are two characters each, exactly as the JSON
// escape is written.
constexpr std::string_view kOneGrantStore = R"({
  "schema_version": 2,
  "grants": {
    "4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a": {
      "request_digest": "4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a4f2a",
      "tool_id": "quillmere-python",
      "tool_version": "0.5.0",
      "manifest_digest": "9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c9b1c",
      "config_digest": "07e307e307e307e307e307e307e307e307e307e307e307e307e307e307e307e3",
      "platform": "windows",
      "architecture": "x86_64",
      "approved": {
        "filesystem": [
          {
            "operation": "read",
            "path": "C:\\work\\repo"
          },
          {
            "operation": "write",
            "path": "C:\\work\\repo\\out"
          }
        ],
        "network": [
          {
            "endpoint": "network://enabled"
          }
        ],
        "child_processes": []
      },
      "scope": "persistent",
      "expires_at": null,
      "issued_at": 1767225600
    }
  }
})";

TEST(JsonWriter, PrettyStoreMatchesTheStoredForm) {
  EXPECT_EQ(write(Style::kPretty, [](Writer& w) { write_one_grant_store(w); }), kOneGrantStore);
  std::string compact = write(Style::kCompact, [](Writer& w) { write_one_grant_store(w); });
  // None of the texts in this store contains a space or line break, so finding one would mean that
  // the compact style had put it there.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // Both forms read back to the same value.
  auto a = Reader(kOneGrantStore).read_document([](Reader& r) { return r.read_value(); });
  auto b = Reader(compact).read_document([](Reader& r) { return r.read_value(); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Members go out in the order of the tables in read_doc, read_grant and read_cap. Grants go out
// sorted by key because they come from a std::map, so equal documents give equal text.
void write_doc(Writer& w, const Doc& doc) {
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(doc.schema_version);
  w.key("grants");
  w.begin_object();
  for (const auto& [key, grant] : doc.grants) {
    w.key(key);
    w.begin_object();
    w.key("platform");
    // The index is not checked, so platform must be below the size of kPlatforms; the same holds
    // for operation and kAccess below.
    w.string(kPlatforms[grant.platform]);
    w.key("approved");
    w.begin_array();
    for (const auto& cap : grant.approved) {
      w.begin_object();
      w.key("operation");
      w.string(kAccess[cap.operation]);
      w.key("path");
      w.string(cap.path);
      w.end_object();
    }
    w.end_array();
    w.key("expires_at");
    // An empty expiry is written as null, not left out, and read_grant turns the null back into an
    // empty optional.
    if (grant.expires_at) {
      w.unsigned_integer(*grant.expires_at);
    } else {
      w.null();
    }
    w.key("issued_at");
    w.unsigned_integer(grant.issued_at);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  // Picks values at the edges: a path with a quote, a backslash, a tab, a control character and
  // UTF-8 sequences of two and four bytes, an empty path, a line break in a key, an expiry of 0
  // that must not become empty, and the largest u64.
  Doc doc{
      2,
      {{"a",
        {1, {{0, "q\"\\\t\x01/\x7f \xC3\xA9\xF0\x9F\x98\x80"}, {2, ""}}, 0, 18446744073709551615u}},
       {"b\n", {0, {}, std::nullopt, 7}}}};
  for (Style style : {Style::kPretty, Style::kCompact}) {
    std::string text = write(style, [&](Writer& w) { write_doc(w, doc); });
    auto back = read_doc(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, doc) << text;
  }
}

TEST(JsonWriter, Escaping) {
  // In the second row the C++ text holds a backslash followed by the letter t and then a real tab,
  // which must become \\t and \t. The row with a zero byte gives its length explicitly, since a
  // view made from the pointer alone would end at that byte. Slash, 0x7f and non-ASCII bytes are
  // not escaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\t\t1\x01", R"("q\"b\\t\t1\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string_view("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"/\x7f\xC3\xA9", "\"/\x7f\xC3\xA9\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(write(Style::kCompact, [&](Writer& w) { w.string(text); }), expected);
    std::string appended;
    // Adds the enclosing quotes as well, so its result can be compared with what the writer gives
    // for the same text.
    append_escaped(appended, text);
    EXPECT_EQ(appended, expected);
    // And the reader gives the text back.
    auto back = Reader(expected).read_document([](Reader& r) { return r.read_string(); });
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
  // Member names are escaped in the same way as string values.
  EXPECT_EQ(write(Style::kCompact,
                  [](Writer& w) {
                    w.begin_object();
                    w.key("a\"b");
                    w.null();
                    w.end_object();
                  }),
            R"({"a\"b":null})");
}

// The writers scan eight bytes at a time: every escape at every position of
// texts around that width, and long texts that span the writer's buffer,
// must come out as a byte-by-byte escape gives them.
TEST(JsonWriter, EscapesAtEveryPosition) {
  // Knows only the four special bytes used in this test. Adding another to the loop below needs a
  // case here as well, or the expected text would hold it unescaped.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\x01':
          out += "\\u0001";
          break;
        default:
          out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Lengths up to 20 cover texts shorter than one block of eight, whole blocks, and two blocks
  // with four bytes left over. At length 0 the inner loop does not run.
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : {'"', '\\', '\n', '\x01'}) {
        std::string text(length, 'x');
        text[at] = special;
        // A second special byte goes to the mirrored position, so many texts have two: at length
        // 20, position 3 pairs with 16. In the middle of an odd length the two coincide and only
        // one is left.
        text[length - 1 - at] = special;
        std::string appended;
        append_escaped(appended, text);
        ASSERT_EQ(appended, reference(text)) << length << " " << at;
        ASSERT_EQ(write(Style::kCompact, [&](Writer& w) { w.string(text); }), reference(text));
      }
    }
  }
  std::string long_text;
  // Every seventh piece is a backslash and a quote, the others are five bytes with a two-byte
  // character. The result is 22855 bytes long, mixing escapes with plain and non-ASCII runs.
  for (int i = 0; i < 5000; ++i) long_text += i % 7 == 0 ? "\\\"" : "abc\xC3\xA9";
  EXPECT_EQ(write(Style::kCompact, [&](Writer& w) { w.string(long_text); }), reference(long_text));
}

TEST(JsonWriter, CompactNesting) {
  // Covers the places where a comma is due: after an empty array, between a number and an array,
  // and between an array and an object, but none directly after an opening bracket.
  EXPECT_EQ(write(Style::kCompact,
                  [](Writer& w) {
                    w.begin_object();
                    w.key("a");
                    w.begin_array();
                    w.end_array();
                    w.key("b");
                    w.begin_array();
                    w.unsigned_integer(0);
                    w.begin_array();
                    w.boolean(true);
                    w.boolean(false);
                    w.end_array();
                    w.begin_object();
                    w.key("c");
                    w.unsigned_integer(18446744073709551615u);
                    w.end_object();
                    w.end_array();
                    w.end_object();
                  }),
            R"({"a":[],"b":[0,[true,false],{"c":18446744073709551615}]})");
}

TEST(JsonWriter, StreamsIntoSha256) {
  std::string long_text(5000, 'x');
  auto body = [&](Writer& w) {
    w.begin_array();
    // The lengths run 0, 97, 194 and so on up to 4753, which stays within the 5000 bytes, so
    // strings begin and end at many different offsets of the output.
    for (int i = 0; i < 50; ++i) w.string(long_text.substr(0, static_cast<std::size_t>(i * 97)));
    w.end_array();
  };
  std::string text = write(Style::kCompact, body);
  Sha256 hasher;
  {
    // flush() is not called here: the end of this block destroys the writer, and what it still
    // holds must reach the hasher before finish() is called. The sink is declared first so that it
    // outlives the writer.
    Sha256Sink sink(hasher);
    Writer w(sink);
    body(w);
  }
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex(text));
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 split;
  // Splitting the input over two updates must give the same digest as hashing it at once.
  split.update(std::string_view("a"));
  split.update(std::string_view("bc"));
  EXPECT_EQ(to_hex(split.finish()), sha256_hex("abc"));
  // A finished state starts afresh: at the next update, or at once.
  split.update(std::string_view("abc"));
  EXPECT_EQ(to_hex(split.finish()), sha256_hex("abc"));
  EXPECT_EQ(to_hex(split.finish()), sha256_hex(""));
  std::string hex = "00";
  const std::uint8_t bytes[] = {0x0f, 0xa0, 0xff};
  // Appends to what the string already holds, so the leading "00" stays, and a small byte keeps
  // its zero: 0x0f becomes "0f".
  push_hex_bytes(bytes, hex);
  EXPECT_EQ(hex, "000fa0ff");
}

// --- values read whole: an internally tagged message in an envelope

constexpr std::string_view kTags[] = {"ready", "spawned", "exited"};
// With exactly two names the error reads "expected `offline` or `online`", not the "one of" list
// used for three.
constexpr std::string_view kAccounts[] = {"offline", "online"};

// Members that the tag does not use stay 0. number holds process_id for a spawned message and
// exit_code for an exited one.
struct Message {
  std::size_t tag = 0;
  std::uint32_t number = 0;
  std::size_t account = 0;
};

Result<Message, Error> read_frame(std::string_view bytes) {
  static constexpr Field kEnvelope[] = {{"version"}, {"message"}};
  static constexpr StructShape kEnvelopeShape{"RunnerFrame", kEnvelope};
  // C++ has no arrays of length zero, so this holds one placeholder, and the span of length 0
  // below makes the table empty.
  static constexpr Field kNone[] = {{"unused"}};
  static constexpr Field kSpawned[] = {{"process_id"}, {"account"}};
  static constexpr Field kExited[] = {{"exit_code"}};
  static constexpr StructShape kShapes[] = {
      {"RunnerMessage::Ready", std::span(kNone, 0), "struct variant"},
      {"RunnerMessage::Spawned", kSpawned, "struct variant"},
      {"RunnerMessage::Exited", kExited, "struct variant"},
  };
  Message message;
  Reader reader(bytes);
  QM_RETURN_IF_ERROR(reader.read_document([&](Reader& r) {
    return r.read_struct(kEnvelopeShape, [&](Reader& r, std::size_t field) -> Status {
      if (field == 0) {
        // The version only has to be a valid u32; its value is not kept.
        QM_RETURN_IF_ERROR(r.read_u32());
        return {};
      }
      // The tag may come last in the object, so the whole message is captured before its members
      // are matched. What is left no longer counts the tag: ["exited",0,1] is refused with length
      // 2, not 3.
      QM_ASSIGN_OR_RETURN(auto tagged,
                          r.read_tagged("type", kTags, "internally tagged enum RunnerMessage"));
      auto [tag, rest] = std::move(tagged);
      message.tag = tag;
      return value_reader::read_struct(
          rest, kShapes[tag], [&](const Value& v, std::size_t f) -> Status {
            // Only the spawned shape has a second field, its account. The other fields of the
            // shapes, process_id and exit_code, are both u32 and go to number.
            if (f == 1 && tag == 1) {
              QM_ASSIGN_OR_RETURN(message.account, value_reader::read_unit_variant(v, kAccounts));
            } else {
              QM_ASSIGN_OR_RETURN(message.number, value_reader::read_u32(v));
            }
            return {};
          });
    });
  }));
  return message;
}

TEST(JsonTaggedValues, ReadsMessagesInAnyOrder) {
  // The tag comes last and the version after the message, so nothing here may rely on order. The
  // account uses the object form, whose payload {} is accepted as well as null would be expected
  // to mean a unit.
  auto spawned = read_frame(
      R"({"message":{"account":{"online":{}},"process_id":4242,"type":"spawned"},"version":2})");
  ASSERT_TRUE(spawned) << spawned.error().display();
  EXPECT_EQ(spawned->tag, 1u);
  EXPECT_EQ(spawned->number, 4242u);
  EXPECT_EQ(spawned->account, 1u);
  auto exited = read_frame(R"([2,["exited",0]])");
  ASSERT_TRUE(exited) << exited.error().display();
  EXPECT_EQ(exited->tag, 2u);
  EXPECT_TRUE(read_frame(R"({"version":2,"message":{"type":"ready","extra":[1,{"a":2}]}})"));
}

TEST(JsonTaggedValues, Messages) {
  // Faults in the tag itself are found while the message is still being captured, so their marks
  // lie within or directly after the message. Later faults come from matching the captured value,
  // which has no positions of its own.
  const std::vector<Case> cases = {
      {R"({"version":2,"message":{"type":"nope"@}})",
       "unknown variant `nope`, expected one of `ready`, `spawned`, `exited`"},
      {R"({"version":2,"message":{"type":1@}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"version":2,"message":{"exit_code":1}@})", "missing field `type`"},
      {R"({"version":2,"message":{"type":"ready","type"@:"ready"}})", "duplicate field `type`"},
      {R"({"version":2,"message":7@})",
       "invalid type: integer `7`, expected internally tagged enum RunnerMessage"},
      // Errors inside the captured value are placed where the envelope ends.
      {R"({"version":2,"message":{"type":"exited","exit_code":-1}}@)",
       "invalid value: integer `-1`, expected u32"},
      {R"({"message":{"type":"exited","exit_code":-1}@,"version":2})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"version":2,"message":{"type":"exited"}}@)", "missing field `exit_code`"},
      {R"({"version":2,"message":["exited",0,1]}@)",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"version":2,"message":["exited"]}@)",
       "invalid length 0, expected struct variant RunnerMessage::Exited with 1 element"},
      {R"({"version":2,"message":["ready",1]}@)",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"version":2,"message":[]@})", "missing field `type`"},
      {R"({"version":2,"message":{"type":"spawned","process_id":1,"account":"Online"}}@)",
       "unknown variant `Online`, expected `offline` or `online`"},
      {R"({"version":2,"message":{"type":"spawned","process_id":1,"account":1}}@)",
       "invalid type: integer `1`, expected string or map"},
      {R"({"version":2,"message":{"type":"spawned","process_id":1,"account":{}}}@)",
       "invalid value: map, expected map with a single key"},
      {R"({"version":2,"message":{"type":"spawned","process_id":1,"account":{"online":1}}}@)",
       "invalid type: integer `1`, expected unit"},
  };
  // Does the work of expect_failures, but for read_frame, since that helper always calls read_doc.
  for (const auto& c : cases) {
    auto frame = read_frame(unmarked(c.marked));
    ASSERT_FALSE(frame) << c.marked;
    EXPECT_EQ(frame.error().display(), expected_message(c)) << c.marked;
  }
}

}  // namespace
}  // namespace quillmere::json
