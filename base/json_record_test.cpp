/*
 * Checks that one constexpr member table per struct is enough to read and write it as JSON. The
 * json_record overloads hold these tables, and the json calls choose a table by the type being
 * read or written. Accepted inputs go through three readers (streaming, captured value, in place)
 * and must give equal values. Refused inputs go through the same three, with a separate expected
 * message wherever a reader words or places the error differently. Writing is compared byte for
 * byte, and the result is then read back.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere::json_record_test {
namespace {

enum class Mode : std::uint8_t { Read, Write, Deny };
// The names pair with the enumerators by position, so Deny becomes "deny". The unknown variant
// message in the Messages test lists them in this same order.
QM_ENUM_NAMES(Mode, "read", "write", "deny")

struct Child {
  std::uint32_t n = 0;
  friend bool operator==(const Child&, const Child&) = default;
};

// Declaration order matters, because entry() fills this aggregate by position.
struct Entry {
  Mode mode = Mode::Read;
  std::string name;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> tags;
  std::map<std::string, Child> children;
  // A member left out of the input keeps its initializer: true here, and -1 for delta, rather than
  // zero.
  bool on = true;
  std::int64_t delta = -1;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The pointer only selects the overload by type; it is unnamed and never dereferenced.
constexpr auto json_record(const Child*) {
  return json::record("Child", json::member<&Child::n>("n"));
}

// The order here is both the order of the array form and the order of writing. With no Missing
// setting, mode and name are required in either form. kAbsentInObject lets limit be left out of an
// object but not out of an array, so ["read","a"] is refused with length 2. The kDefault members
// after it may be left off the end of an array.
constexpr auto json_record(const Entry*) {
  return json::record("Entry", json::member<&Entry::mode>("mode"),
                      json::member<&Entry::name>("name"),
                      json::member<&Entry::limit>("limit", json::Missing::kAbsentInObject),
                      json::member<&Entry::tags>("tags", json::Missing::kDefault),
                      json::member<&Entry::children>("children", json::Missing::kDefault),
                      json::member<&Entry::on>("on", json::Missing::kDefault),
                      json::member<&Entry::delta>("delta", json::Missing::kDefault));
}

// Absent optionals left out; a getter written like a member.
struct Sparse {
  std::optional<std::string> note;
  std::uint64_t count = 0;
  std::uint64_t twice() const { return 2 * count; }
};
// This table is only used for writing: twice is computed, so a count of 4 appears as "twice":8 and
// count itself does not appear.
constexpr auto json_record(const Sparse*) {
  return json::record(
      "Sparse", json::member<&Sparse::note>("note", json::Missing::kDefault, json::Omit::kWhenNull),
      json::member<&Sparse::twice>("twice"));
}

// UTF-16 texts as the arrays of their code units.
struct Units {
  std::u16string text;
  std::vector<std::u16string> parts;
  friend bool operator==(const Units&, const Units&) = default;
};
constexpr auto json_record(const Units*) {
  return json::record("Units", json::member<&Units::text>("text"),
                      json::member<&Units::parts>("parts"));
}

// A path and a fixed-length byte array.
struct Pinned {
  NativeString path;
  std::array<std::uint8_t, 3> id{};
  friend bool operator==(const Pinned&, const Pinned&) = default;
};
constexpr auto json_record(const Pinned*) {
  return json::record("Pinned", json::member<&Pinned::path>("path"),
                      json::member<&Pinned::id>("id"));
}

// The defaults repeat the member initializers of Entry, so an expected value names only what its
// input sets.
Entry entry(Mode mode, std::string name, std::optional<std::uint64_t> limit = std::nullopt,
            std::vector<std::string> tags = {}, std::map<std::string, Child> children = {},
            bool on = true, std::int64_t delta = -1) {
  return Entry{mode, std::move(name), limit, std::move(tags), std::move(children), on, delta};
}

// The readers, the streaming one, the one over a captured value and the one
// of the captured-value rules in place, must agree on every input.
template <class R = Entry>
json::JsonResult<R> read_captured(std::string_view bytes) {
  R out;
  json::Reader reader(bytes);
  QM_RETURN_IF_ERROR(reader.read_document([&](json::Reader& r) -> json::Status {
    // The whole value is consumed before read_into matches it against the table, so a fault found
    // then is placed at the end of the value. The duplicate `mode` case shows it: column 40 here,
    // column 32 when streamed.
    QM_ASSIGN_OR_RETURN(json::Value value, r.read_value());
    return json::read_into(value, out);
  }));
  return out;
}

template <class R = Entry>
json::JsonResult<R> read_in_place(std::string_view bytes) {
  R out;
  json::Reader reader(bytes);
  // This must be built over the same bytes as the reader. The lambda below ignores its parameter,
  // since reading goes through this object.
  json::InPlace in{reader, bytes};
  QM_RETURN_IF_ERROR(reader.read_document([&](json::Reader&) { return json::read_into(in, out); }));
  return out;
}

// The rows hold views only, so their texts must outlive them; the tables below use literals.
struct Refusal {
  std::string_view input;
  std::string_view streamed;
  // Errors from a captured value are placed where the capture stopped.
  std::string_view captured;  // empty: as streamed
  // In place: the captured-value rules, placed where the stream is.
  std::string_view in_place = {};  // empty: as streamed
};

// A failed ASSERT returns from this function only: later rows are not tried, but the calling test
// carries on after the call.
template <class R>
void expect_refusals(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.input);
    auto streamed = json::from_json<R>(c.input);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().display(), c.streamed);
    auto captured = read_captured<R>(c.input);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().display(), c.captured.empty() ? c.streamed : c.captured);
    auto in_place = read_in_place<R>(c.input);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().display(), c.in_place.empty() ? c.streamed : c.in_place);
  }
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view input;
    Entry expected;
  };
  // The second row gives the enumeration in its object form and an undeclared member that is
  // skipped. The third repeats the key "k" in children: {"n":1} comes first, then [2] in array
  // form, and the later one wins, giving Child{2}.
  const Case cases[] = {
      {R"({"mode":"write","name":"a"})", entry(Mode::Write, "a")},
      {R"({"name":"a","mode":{"deny":null},"limit":null,"ignored":[1,{"x":2}]})",
       entry(Mode::Deny, "a")},
      {R"({"mode":"read","name":"a","limit":7,"tags":["x","y"],"children":{"k":{"n":1},"k":[2]},"on":false,)"
       R"("delta":-5})",
       entry(Mode::Read, "a", 7, {"x", "y"}, {{"k", Child{2}}}, false, -5)},
      // The array form gives members in order; the defaulted tail may be left off.
      {R"(["write","b",null])", entry(Mode::Write, "b")},
      {R"(["write","b",3,["t"],{},false])", entry(Mode::Write, "b", 3, {"t"}, {}, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto streamed = json::from_json<Entry>(c.input);
    ASSERT_TRUE(streamed) << streamed.error().display();
    EXPECT_EQ(*streamed, c.expected);
    auto captured = read_captured(c.input);
    ASSERT_TRUE(captured) << captured.error().display();
    EXPECT_EQ(*captured, c.expected);
    auto in_place = read_in_place(c.input);
    ASSERT_TRUE(in_place) << in_place.error().display();
    EXPECT_EQ(*in_place, c.expected);
  }
}

TEST(JsonRecord, Messages) {
  // In the row with eight elements, the eighth begins at column 31 and the array closes at column
  // 32. The streaming reader stops at 31 as soon as it sees an element too many, while the other
  // two count to the end and report length 8 at 32.
  const Refusal cases[] = {
      {R"({"mode":"read"})", "missing field `name` at line 1 column 15", ""},
      {R"({"mode":"read","name":"a","mode":"read"})", "duplicate field `mode` at line 1 column 32",
       "duplicate field `mode` at line 1 column 40"},
      {R"({"mode":"all","name":"a"})",
       "unknown variant `all`, expected one of `read`, `write`, `deny` at line 1 column 13",
       "unknown variant `all`, expected one of `read`, `write`, `deny` at line 1 column 25"},
      {R"(["read","a"])",
       "invalid length 2, expected struct Entry with 7 elements at line 1 column 12", ""},
      {R"(["read","a",null,[],{},true,0,1])", "trailing characters at line 1 column 31",
       "invalid length 8, expected 7 elements in sequence at line 1 column 32",
       "invalid length 8, expected 7 elements in sequence at line 1 column 32"},
      {R"({"mode":"read","name":7})",
       "invalid type: integer `7`, expected a string at line 1 column 23",
       "invalid type: integer `7`, expected a string at line 1 column 24"},
      {R"("x")", "invalid type: string \"x\", expected struct Entry at line 1 column 3", ""},
      {R"({"mode":"read","name":"a","children":{"k":{"n":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 49",
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {R"({"mode":"read","name":"a","limit":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 37",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
  };
  expect_refusals<Entry>(cases);
}

TEST(JsonRecord, Utf16TextsAreArraysOfCodeUnits) {
  // These units include a zero and an unpaired surrogate, 0xD800, written as 55296. As numbers
  // they survive the round trip although they form no valid UTF-16 text.
  const Units units{u"hi", {u"", std::u16string{0, 0xD800, 0xFFFF}}};
  const std::string text = R"({"text":[104,105],"parts":[[],[0,55296,65535]]})";
  EXPECT_EQ(json::to_json(units), text);
  for (auto read : {&json::from_json<Units>, &read_captured<Units>, &read_in_place<Units>}) {
    auto back = read(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, units);
    // 65536 is one more than a u16 can hold. Only the start of the message is compared, because
    // the column depends on which reader ran.
    auto refused = read(R"({"text":[65536],"parts":[]})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with(
        "invalid value: integer `65536`, expected u16 at line 1 column"))
        << refused.error().display();
  }
}

TEST(JsonRecord, WritesMembersInTableOrder) {
  // The map is given "b" first but std::map sorts its keys, so "a" is written first.
  Entry full = entry(Mode::Deny, "q\"", 9, {"t"}, {{"b", Child{2}}, {"a", Child{1}}}, false, -3);
  EXPECT_EQ(
      json::to_json(full),
      R"({"mode":"deny","name":"q\"","limit":9,"tags":["t"],"children":{"a":{"n":1},"b":{"n":2}},)"
      R"("on":false,"delta":-3})");
  // An empty limit is still written as null, because its table entry has no Omit setting. Empty
  // arrays and objects stay on one line even in the pretty style.
  EXPECT_EQ(json::to_json(entry(Mode::Read, "a"), json::Style::kPretty),
            "{\n  \"mode\": \"read\",\n  \"name\": \"a\",\n  \"limit\": null,\n  \"tags\": [],\n"
            "  \"children\": {},\n  \"on\": true,\n  \"delta\": -1\n}");
  auto again = json::from_json<Entry>(json::to_json(full, json::Style::kPretty));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);

  // The empty note vanishes together with its key, and no stray comma is left before "twice".
  EXPECT_EQ(json::to_json(Sparse{std::nullopt, 4}), R"({"twice":8})");
  EXPECT_EQ(json::to_json(Sparse{"n", 1}), R"({"note":"n","twice":2})");
}

TEST(JsonRecord, PathsAndFixedLengthArrays) {
  Pinned pinned{NativeString("C:\\w\u00e9"), {1, 2, 255}};
  // Writing a path can fail, so this test uses the call that returns a result instead of plain
  // text.
  auto text = json::try_to_json(pinned);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"path\":\"C:\\\\w\xc3\xa9\",\"id\":[1,2,255]}");
  for (auto read : {json::from_json<Pinned>, read_captured<Pinned>, read_in_place<Pinned>}) {
    auto again = read(*text);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, pinned);
  }

  // A path that is not valid Unicode: the failure, never the text.
  Pinned lone{NativeString::from_utf16(std::u16string{u'C', 0xD800}), {}};
  auto refused = json::try_to_json(lone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "path contains invalid UTF-8 characters");

  // In the first row the array closes at column 22 and the object at 23. The streaming reader
  // reports the short array at 22, the other two at 23.
  const Refusal cases[] = {
      {R"({"path":"a","id":[1,2]})",
       "invalid length 2, expected an array of length 3 at line 1 column 22",
       "invalid length 2, expected an array of length 3 at line 1 column 23",
       "invalid length 2, expected an array of length 3 at line 1 column 23"},
      {R"({"path":"a","id":[1,2,3,4]})", "trailing characters at line 1 column 25",
       "invalid length 4, expected 3 elements in sequence at line 1 column 27",
       "invalid length 4, expected 3 elements in sequence at line 1 column 27"},
      {R"({"path":"a","id":[1,2,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 25",
       "invalid value: integer `256`, expected u8 at line 1 column 27"},
  };
  expect_refusals<Pinned>(cases);
}

}  // namespace
}  // namespace quillmere::json_record_test
