// The TOML 1.1.0 conformance cases: every valid document must parse to its
// expected tagged JSON form, every invalid one must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "config/toml.h"

namespace quillmere::config::toml {
namespace {

namespace fs = std::filesystem;

// Just enough JSON for the expected documents: objects, arrays, strings.
struct Json {
  // Other is also what a bare token such as `12` or `true` keeps, since value() sets a kind only
  // for objects, arrays and strings; its characters go to `text`.
  enum class Kind { Object, Array, String, Other } kind = Kind::Other;
  std::string text;
  std::map<std::string, Json> object;
  std::vector<Json> array;
};

// Recursive descent over a borrowed view, so the text must outlive the reader. The methods share
// the one cursor `at_`, and a false return leaves it where reading stopped, so a reader serves for
// one read() only.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool read(Json& out) {
    // A complete value is not enough: in `{} x` the cursor stops at 3 of 4 bytes, and the leftover
    // `x` makes the read fail.
    if (!value(out)) return false;
    blank();
    return at_ == text_.size();
  }

 private:
  void blank() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  // Blanks are consumed even when `c` does not follow, so a caller can test for one mark and then
  // another at the same place.
  bool take(char c) {
    blank();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool hex4(unsigned& cp) {
    // Without this check substr() would return fewer than four digits near the end, and a cut-off
    // escape would pass as a shorter number.
    if (at_ + 4 > text_.size()) return false;
    cp = static_cast<unsigned>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
    at_ += 4;
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    // Bytes are read directly here, not through take(), because blanks inside a string belong to
    // its content.
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_wtf8(out, cp);
          break;
        }
        // Quote, backslash and slash stand for themselves after a backslash; so does any other
        // character not listed above.
        default:
          out += e;
          break;
      }
    }
    // The loop ends at a quote or at the end of the text, and only the quote lets this succeed, so
    // an unterminated string is refused.
    return take('"');
  }
  bool value(Json& out) {
    blank();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      out.kind = Json::Kind::Object;
      // Emptiness is settled before the loop, which demands a member on each pass. A trailing
      // comma therefore fails: after it string() meets `}` instead of a quote.
      if (take('}')) return true;
      do {
        std::string key;
        Json member;
        if (!string(key) || !take(':') || !value(member)) return false;
        // emplace() leaves an existing entry alone, so the first of two equal keys stays.
        out.object.emplace(std::move(key), std::move(member));
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++at_;
      out.kind = Json::Kind::Array;
      if (take(']')) return true;
      do {
        // The element is added first and filled in place. Its reference stays good during the
        // recursion, which grows the element's own array and not this one.
        out.array.emplace_back();
        if (!value(out.array.back())) return false;
      } while (take(','));
      return take(']');
    }
    if (c == '"') {
      out.kind = Json::Kind::String;
      return string(out.text);
    }
    // A bare token runs to the next separator and is kept as written, with no check that it spells
    // a number or a literal.
    std::size_t start = at_;
    while (at_ < text_.size() && std::strchr(",]} \t\r\n", text_[at_]) == nullptr) ++at_;
    out.text = std::string(text_.substr(start, at_ - start));
    // An empty token is a failure, which is how `[,]` is refused: the scan stops at once on the
    // comma.
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Binary mode keeps CR and LF as they are in the file, since the parser treats them differently. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tag has to match as well as the value, so a local date-time cannot stand in for one with an
// offset.
const char* kind_tag(DateTimeKind kind) {
  switch (kind) {
    case DateTimeKind::OffsetDateTime:
      return "datetime";
    case DateTimeKind::LocalDateTime:
      return "datetime-local";
    case DateTimeKind::LocalDate:
      return "date-local";
    case DateTimeKind::LocalTime:
      return "time-local";
  }
  return "?";
}

// NaN is unequal even to itself, so it is matched by class. The sign test separates `-0.0` from
// `0.0`, which `==` holds equal.
bool same_float(double value, const std::string& expected) {
  double want = std::strtod(expected.c_str(), nullptr);
  if (std::isnan(want)) return std::isnan(value);
  return value == want && std::signbit(value) == std::signbit(want);
}

// Empty when `value` matches `expected`, else what differs, at `where`.
std::string compare(const Value& value, const Json& expected, const std::string& where) {
  // `where` starts empty at the root and grows with each step down, giving reports such as `.a[1]:
  // integer 3`.
  auto differs = [&](const std::string& what) { return where + ": " + what; };
  if (const Table* table = value.as_table()) {
    if (expected.kind != Json::Kind::Object) return differs("table where the case has no object");
    // With equal sizes, finding each parsed key among the expected ones proves the key sets equal,
    // so no second walk for missing keys is needed.
    if (table->size() != expected.object.size()) return differs("table size");
    for (const Entry& entry : *table) {
      auto it = expected.object.find(entry.key);
      if (it == expected.object.end()) return differs("unexpected key " + entry.key);
      std::string diff = compare(entry.value, it->second, where + "." + entry.key);
      if (!diff.empty()) return diff;
    }
    return {};
  }
  if (const Array* array = value.as_array()) {
    // The length test must precede the loop, which indexes both arrays with the same `i`.
    if (expected.kind != Json::Kind::Array || array->size() != expected.array.size())
      return differs("array");
    for (std::size_t i = 0; i < array->size(); ++i) {
      std::string diff =
          compare((*array)[i], expected.array[i], where + "[" + std::to_string(i) + "]");
      if (!diff.empty()) return diff;
    }
    return {};
  }
  // For an array or string node the member map is empty, so both lookups give end() and the check
  // below refuses it before either iterator is used.
  auto type = expected.object.find("type");
  auto text = expected.object.find("value");
  if (expected.kind != Json::Kind::Object || type == expected.object.end() ||
      text == expected.object.end()) {
    return differs("scalar where the case has a table or array");
  }
  const std::string& tag = type->second.text;
  const std::string& want = text->second.text;
  switch (value.kind()) {
    case Kind::String:
      return tag == "string" && *value.as_string() == want
                 ? ""
                 : differs("string " + *value.as_string());
    case Kind::Integer:
      // Comparing decimal text keeps integers wider than 64 bits exact and makes the base they
      // were written in irrelevant: `0o17` has to match `15`.
      return tag == "integer" && value.as_integer()->to_string() == want
                 ? ""
                 : differs("integer " + value.as_integer()->to_string());
    case Kind::Float:
      return tag == "float" && same_float(*value.as_float(), want) ? "" : differs("float");
    case Kind::Boolean:
      return tag == "bool" && (*value.as_boolean() ? "true" : "false") == want ? ""
                                                                               : differs("bool");
    case Kind::DateTime: {
      const DateTime& datetime = *value.as_datetime();
      // The expected text goes through the same parser, so the two are compared as date-times
      // rather than by spelling. `wanted` points into `parsed`, which has to stay in scope until
      // the comparison is done.
      auto parsed = parse("v = " + want);
      const DateTime* wanted =
          parsed ? parsed->as_table()->find("v")->value.as_datetime() : nullptr;
      if (tag != kind_tag(datetime.kind) || wanted == nullptr || !(*wanted == datetime)) {
        return differs("date-time " + datetime.to_string());
      }
      return {};
    }
    // Tables and arrays have returned above, so a kind that gets here has no scalar tag to compare
    // with and counts as a difference.
    default:
      return differs("kind");
  }
}

// The environment variable wins over the compiled-in source folder; the last fallback is relative
// to the working directory.
fs::path cases_folder() {
  if (const char* env = std::getenv("QUILLMERE_TOML_TEST_DIR")) return env;
#ifdef QUILLMERE_SOURCE_DIR
  return fs::path(QUILLMERE_SOURCE_DIR) / ".." / "shared" / "toml-test";
#else
  return "shared/toml-test";
#endif
}

std::vector<fs::path> cases(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file() && item.path().extension() == ".toml") found.push_back(item.path());
  }
  // Directory iteration has no specified order; sorting gives the failures a stable order from run
  // to run.
  std::sort(found.begin(), found.end());
  return found;
}

// A decoder refuses a document that holds a number beyond its type, which
// the parser leaves for its readers to refuse.
bool holds_overflow(const Value& value) {
  if (value.as_overflow()) return true;
  if (const Table* table = value.as_table()) {
    for (const Entry& entry : *table)
      if (holds_overflow(entry.value)) return true;
  }
  if (const Array* array = value.as_array()) {
    for (const Value& element : *array)
      if (holds_overflow(element)) return true;
  }
  return false;
}

TEST(TomlConformance, ValidAndInvalidCases) {
  fs::path root = cases_folder();
  if (!fs::is_directory(root / "valid") || !fs::is_directory(root / "invalid")) {
    // A clone without the cases skips; CI sets the variable, so there a
    // missing folder cannot pass as a skip.
    const char* required = std::getenv("QUILLMERE_REQUIRE_TOML_TEST");
    // Unset, empty and `0` all mean that the cases are optional.
    if (required && *required && std::string_view(required) != "0") {
      FAIL() << "no conformance cases at " << root << " (QUILLMERE_REQUIRE_TOML_TEST is set)";
    }
    GTEST_SKIP() << "no conformance cases at " << root;
  }
  // Failures are gathered and reported at the end, so one bad case does not hide those after it.
  std::vector<std::string> failures;
  std::size_t valid = 0;
  std::size_t invalid = 0;
  for (const fs::path& path : cases(root / "valid")) {
    ++valid;
    std::string name = fs::relative(path, root).string();
    auto document = parse(read_file(path));
    if (!document) {
      failures.push_back(name + ": refused: " + document.error().display());
      continue;
    }
    Json expected;
    // The expected form lies beside its document: `valid/x/y.toml` is checked against
    // `valid/x/y.json`.
    fs::path json = path;
    json.replace_extension(".json");
    // The temporary string lives until the end of this full expression, long enough for the view
    // the reader holds; what lands in `expected` is copied.
    if (!JsonReader(read_file(json)).read(expected)) {
      failures.push_back(name + ": unreadable expected JSON");
      continue;
    }
    std::string diff = compare(*document, expected, "");
    if (!diff.empty()) failures.push_back(name + ": " + diff);
  }
  for (const fs::path& path : cases(root / "invalid")) {
    ++invalid;
    auto document = parse(read_file(path));
    if (document && !holds_overflow(*document))
      failures.push_back(fs::relative(path, root).string() + ": accepted");
  }
  // Folders that exist but hold no `.toml` files would otherwise pass without testing anything.
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace quillmere::config::toml
