/*
 * Pins down the JSON form of StoreDocument from both sides: the exact text it writes and the exact
 * values or messages it gives when read. The write tests build a document from the shared example
 * grant, compare its pretty and compact texts byte for byte, and read the pretty text back to the
 * same document. The read tests are mostly tables: accepted texts are paired with the document
 * expected, and refused ones with a message and position. Reads go through the one-argument
 * from_json, which drops the keys_hold result, so cases may use short keys that are not canonical.
 * No store file or lock is involved.
 */
#include "permissions/store_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.h"

namespace quillmere::permissions {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Four digits sixteen times make 64 lower-case hex digits, the length and alphabet
// is_canonical_grant_key asks for. Later constants in this file may use it, since namespace-scope
// objects of one source file are initialised in the order they are defined.
const std::string kKey = repeat("4f2a", 16);

// Leaves expires_at absent and child_processes empty, so the written text has to show how both
// look: null for the one and an empty list for the other.
StoredGrant example_grant() {
  StoredGrant grant;
  grant.request_digest = kKey;
  grant.tool_id = "quillmere-python";
  grant.tool_version = "0.5.0";
  grant.manifest_digest = repeat("9b1c", 16);
  grant.config_digest = repeat("07e3", 16);
  grant.platform = TargetPlatform::Windows;
  grant.architecture = "x86_64";
  grant.approved.filesystem = {{FilesystemAccess::Read, "C:\\work\\repo"},
                               {FilesystemAccess::Write, "C:\\work\\repo\\out"}};
  // The outer braces are the list, the inner ones a single capability whose one member is the
  // endpoint.
  grant.approved.network = {{"network://enabled"}};
  grant.scope = ApprovalPersistence::Persistent;
  grant.issued_at = 1767225600;
  return grant;
}

// The map key equals the entry's request_digest, the relation that from_json reports on through
// keys_hold.
StoreDocument example_document() {
  StoreDocument document;
  document.grants.emplace(kKey, example_grant());
  return document;
}

// Compared byte for byte, so the two-space indent, the member order of the json_record
// declarations and the missing final newline all count. The digests are spelled out here rather
// than built from kKey, so a change to the example grant must be made in both places.
const std::string kExampleText = R"({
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

// Collects the streamed pieces in one string, so that compact output can be compared as text
// although StoreDocument offers it only through a sink.
std::string compact(const StoreDocument& document) {
  std::string text;
  json::StringSink sink(text);
  document.write_compact_json(sink);
  return text;
}

TEST(StoreDocumentWrite, EmptyStoreTexts) {
  StoreDocument empty;
  EXPECT_EQ(empty.to_pretty_json(), "{\n  \"schema_version\": 2,\n  \"grants\": {}\n}");
  // Counts the newlines and the absent final one: 2 bytes for the brace line, 23 for
  // schema_version, 15 for grants and 1 for the closing brace make 41.
  EXPECT_EQ(empty.to_pretty_json().size(), 41u);
  EXPECT_EQ(compact(empty), R"({"schema_version":2,"grants":{}})");
}

TEST(StoreDocumentWrite, OneGrantStoreIsTheStoredFormAndReadsBack) {
  StoreDocument document = example_document();
  EXPECT_EQ(document.to_pretty_json(), kExampleText);
  auto read = StoreDocument::from_json(kExampleText);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, document);

  std::string text = compact(document);
  // Works as a test for stray white space only while no text in the example grant holds a space or
  // a line break; a path with a space would fail it.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  // An absent expiry is written as null in the compact form too, not left out.
  EXPECT_NE(text.find(R"("expires_at":null,"issued_at":1767225600})"), std::string::npos);
  // The digest streamed through the sink is that of the compact text.
  Sha256 hasher;
  json::Sha256Sink sink(hasher);
  document.write_compact_json(sink);
  // Listing cursors are bound to this digest, so hashing the pieces as they are streamed must
  // equal hashing the whole text at once.
  EXPECT_EQ(hasher.finish(), sha256(text));
}

TEST(StoreDocumentWrite, EscapesTextsAndRoundTrips) {
  StoreDocument document = example_document();
  StoredGrant& grant = document.grants.at(kKey);
  grant.approved.filesystem = {{FilesystemAccess::Deny,
                                "C:\\a\"b\tc\x01"
                                "d/\x7f"
                                "\xc3\xa9"},
                               {FilesystemAccess::Read, std::string("\b\f\n\r\x1f\0", 6)}};
  // Zero is a present expiry and must stay distinct from an absent one, so it has to come out as 0
  // and not as null.
  grant.expires_at = 0;
  // Keys take the same escaping (the load refuses such a key, the writer not).
  document.grants.emplace("k\"\n", StoredGrant{});
  std::string text = document.to_pretty_json();
  EXPECT_NE(text.find(R"("path": "C:\\a\"b\tc\u0001d/)"
                      "\x7f"
                      "\xc3\xa9\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("path": "\b\f\n\r\u001f\u0000")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("k\"\n": {)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("expires_at": 0,)"), std::string::npos);
  // The odd key reads back as well, because parsing leaves the judgement of keys to the caller.
  auto read = StoreDocument::from_json(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, document);
}

// Documents that read, with what they read as.
TEST(StoreDocumentRead, AcceptedForms) {
  // Opens the document, the grants map and one entry up to its colon. A case that gives the grant
  // as an object therefore ends in three closing braces, and one that gives it as an array ends in
  // a bracket and two braces.
  const std::string p = R"({"schema_version":2,"grants":{")" + kKey + R"(":)";
  StoredGrant base = example_grant();
  // Emptied so that a case states only the capabilities it is about, and the expected grant needs
  // no others.
  base.approved = {};
  // The seven members from request_digest to architecture, ending in a comma so that more can
  // follow. A case that puts them last has to cut that comma off, since a trailing comma is
  // refused.
  const std::string grant_members =
      R"("request_digest":")" + kKey +
      R"(","tool_id":"quillmere-python","tool_version":"0.5.0","manifest_digest":")" +
      base.manifest_digest + R"(","config_digest":")" + base.config_digest +
      R"(","platform":"windows","architecture":"x86_64",)";
  const std::string empty_set =
      R"("approved":{"filesystem":[],"network":[],"child_processes":[]},)";
  // Builds the expected document from a fresh copy of the base grant, so a change made for one
  // case cannot leak into the next.
  auto with = [&](auto change) {
    StoreDocument document;
    StoredGrant grant = base;
    change(grant);
    document.grants.emplace(kKey, grant);
    return document;
  };
  auto same = [](StoredGrant&) {};
  struct Case {
    std::string text;
    StoreDocument expected;
  };
  // The first rows show that grants may be missing in the object form and in the array form alike,
  // giving an empty map. They also show that from_json keeps the version it finds: a document of
  // version 1 reads as 1 and is not refused here.
  std::vector<Case> cases = {
      {R"({"schema_version":2})", StoreDocument{}},
      {" \t\r\n[2] \n", StoreDocument{}},
      {R"({"grants":{},"schema_version":1})", StoreDocument{1, {}}},
      // expires_at left out is absent; 0 is an expiry of 0.
      {p + "{" + grant_members + empty_set + R"("scope":"persistent","issued_at":1767225600}}})",
       with(same)},
      {p + "{" + grant_members + empty_set +
           R"("scope":"persistent","expires_at":0,"issued_at":1767225600}}})",
       with([](StoredGrant& g) { g.expires_at = 0; })},
      // Members in any order; enumerations as objects; array forms.
      {p + R"({"issued_at":1767225600,"scope":{"persistent":null},"expires_at":7,)" + empty_set +
           grant_members.substr(0, grant_members.size() - 1) + "}}}",
       with([](StoredGrant& g) { g.expires_at = 7; })},
      {p + R"([")" + kKey + R"(","quillmere-python","0.5.0",")" + base.manifest_digest + R"(",")" +
           base.config_digest +
           R"(",{"windows":null},"x86_64",[[["read","C:\\x"]],[["e"]],[["p"]]],"persistent",null,1767225600]}})",
       with([](StoredGrant& g) {
         // Array forms go by position: the three inner lists are filesystem, network and
         // child_processes, and each capability is itself an array, so ["read","C:\\x"] gives the
         // access and then the path.
         g.approved.filesystem = {{FilesystemAccess::Read, "C:\\x"}};
         g.approved.network = {{"e"}};
         g.approved.child_processes = {{"p"}};
       })},
      // Escapes are decoded, a surrogate pair to its one character.
      {p + "{" + grant_members.substr(0, grant_members.find(R"("tool_version")")) +
           R"("tool_version":"\ud83d\ude00\/\b\f\n\r\t\"\\\u00e9",)" +
           grant_members.substr(grant_members.find(R"("manifest_digest")")) + empty_set +
           R"("scope":"persistent","expires_at":null,"issued_at":1767225600}}})",
       with([](StoredGrant& g) { g.tool_version = "\xf0\x9f\x98\x80/\b\f\n\r\t\"\\\xc3\xa9"; })},
      // The array form gives expires_at as a number too.
      {p + R"([")" + kKey + R"(","quillmere-python","0.5.0",")" + base.manifest_digest + R"(",")" +
           base.config_digest + R"(","windows","x86_64",[[],[],[]],"persistent",0,1767225600]}})",
       with([](StoredGrant& g) { g.expires_at = 0; })},
      // Capability lists keep file order and repeats.
      {p + "{" + grant_members +
           R"("approved":{"filesystem":[{"path":"b","operation":"write"},{"operation":"read","path":"a"},)"
           R"({"operation":"write","path":"b"}],"network":[],"child_processes":[]},)"
           R"("scope":"persistent","expires_at":null,"issued_at":1767225600}}})",
       with([](StoredGrant& g) {
         // The write of b stays first and appears twice. Parsing must not tidy the list:
         // PermissionStore::get sorts and removes repeats only in the grant it hands back, while a
         // rewrite of the document keeps what was read.
         g.approved.filesystem = {{FilesystemAccess::Write, "b"},
                                  {FilesystemAccess::Read, "a"},
                                  {FilesystemAccess::Write, "b"}};
       })},
      // Undeclared members at every level, of any type and depth, are skipped.
      {R"({"x":[{"y":[1,-2.5e3,{"z":null}]}],"schema_version":2,"extra":"\ud83d\ude00","grants":{")" +
           kKey + R"(":{"q":{"r":[[]]},)" + grant_members +
           R"("approved":{"filesystem":[{"operation":"read","path":"a","u":true}],"network":[],"v":{},)"
           R"("child_processes":[]},"scope":"persistent","expires_at":null,"issued_at":1767225600}}})",
       with([](StoredGrant& g) { g.approved.filesystem = {{FilesystemAccess::Read, "a"}}; })},
      // A repeated grants key keeps the later entry.
      {p + "{" + grant_members + empty_set + R"("scope":"session","issued_at":1},")" + kKey +
           R"(":{)" + grant_members + empty_set +
           R"("scope":"persistent","issued_at":1767225600}}})",
       with(same)},
  };
  for (const Case& c : cases) {
    auto read = StoreDocument::from_json(c.text);
    // Stops the test at the first refused text, since the comparison below dereferences the
    // result; a mere mismatch is reported and the loop goes on.
    ASSERT_TRUE(read) << c.text << "\n" << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// The reader checks types, counts and variant names but not what the strings say, so empty and odd
// digests pass. Comparing them with a request is the work of PermissionStore::get.
TEST(StoreDocumentRead, TextsAreReadUnchecked) {
  auto read = StoreDocument::from_json(
      R"({"schema_version":2,"grants":{"":["","","\u0000","x","",
      "linux","",{"filesystem":[],"network":[{"endpoint":""}],"child_processes":[]},"launch",null,0]}})");
  ASSERT_TRUE(read) << read.error();
  const StoredGrant& grant = read->grants.at("");
  // Built by count because a literal "\0" would turn into an empty string.
  EXPECT_EQ(grant.tool_version, std::string(1, '\0'));
  EXPECT_EQ(grant.manifest_digest, "x");
  // A scope other than persistent parses too, though put refuses to store one and get treats such
  // an entry as absent.
  EXPECT_EQ(grant.scope, ApprovalPersistence::Launch);
  EXPECT_EQ(grant.approved.network.size(), 1u);
}

// Array and object forms are mixed here, members are reordered and undeclared ones added. Writing
// the result gives the example text exactly, so nothing of the input's form survives a load and a
// write, and undeclared members are dropped.
TEST(StoreDocumentRead, RewritingGivesTheCanonicalText) {
  std::string messy = kExampleText;
  auto read = StoreDocument::from_json(
      R"({"grants":{")" + kKey + R"(":[")" + kKey + R"(","quillmere-python","0.5.0",")" +
      repeat("9b1c", 16) + R"(",")" + repeat("07e3", 16) +
      R"(","windows","x86_64",{"child_processes":[],"network":[{"endpoint":"network://enabled","z":1}],)"
      R"("filesystem":[["read","C:\\work\\repo"],{"path":"C:\\work\\repo\\out","operation":"write"}]},)"
      R"("persistent",null,1767225600]},"schema_version":2,"comment":"hand edited"})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->to_pretty_json(), kExampleText);
}

// Failing documents; '@' marks the byte where the reader stops (line 1).
struct Failure {
  std::string marked;
  std::string text;
};

// Returns void because the ASSERT macros leave the function with a plain return. A case without a
// mark, or one that reads without error, therefore ends the whole table.
void expect_failures(const std::vector<Failure>& cases) {
  for (const Failure& c : cases) {
    std::size_t at = c.marked.find('@');
    ASSERT_NE(at, std::string::npos) << c.marked;
    std::string input = c.marked;
    // Only the first mark is taken out, so a case cannot have an @ of its own before it.
    input.erase(at, 1);
    auto read = StoreDocument::from_json(input);
    ASSERT_FALSE(read) << c.marked;
    EXPECT_EQ(read.error(), c.text + " at line 1 column " + std::to_string(at)) << c.marked;
  }
}

TEST(StoreDocumentRead, RecordMessages) {
  const std::string p = R"({"schema_version":2,"grants":{"k":)";
  // Leaves out platform, scope, expires_at and issued_at. The row that adds platform and issued_at
  // is refused for scope alone, as expires_at may be missing from an object.
  const std::string d =
      R"("request_digest":"d","tool_id":"t","tool_version":"v","manifest_digest":"m",)"
      R"("config_digest":"c","architecture":"a","approved":[[],[],[]],)";
  // Missing members are reported at the closing brace, the first in declaration order. A wrong
  // scalar is reported after its last byte, a wrong array or object before its opening bracket. In
  // the ten-element grant the final 1 fills the expires_at position, so issued_at is what runs
  // out. An integer of 2^64 no longer fits u64 and is reported as a floating point number, while
  // 2^32 for the version is still an integer, only out of range.
  expect_failures({
      {R"({"grants":{}}@)", "missing field `schema_version`"},
      {p + "{" + d + R"("platform":"linux","issued_at":1}@}})", "missing field `scope`"},
      {p + R"({"request_digest":"d","issued_at":1}@}})", "missing field `tool_id`"},
      {p + R"({"approved":{"filesystem":[],"child_processes":[]}@}}})", "missing field `network`"},
      {p + R"({"approved":[[{"path":"x"}@],[],[]]}}})", "missing field `operation`"},
      {p + "{" + d + R"("scope":"persistent","scope"@:"session"}}})", "duplicate field `scope`"},
      {R"({"schema_version":2,"schema_version"@:2})", "duplicate field `schema_version`"},
      {R"([]@)", "invalid length 0, expected struct StoreDocument with 2 elements"},
      {p + R"(["d","t","v","m","c","linux","a",[[],[],[]],"persistent",1]@}})",
       "invalid length 10, expected struct StoredGrant with 11 elements"},
      {p + R"({"approved":[[],[]]@}}})",
       "invalid length 2, expected struct PermissionSet with 3 elements"},
      {p + R"({"approved":[[["read"]@],[],[]]}}})",
       "invalid length 1, expected struct FilesystemCapability with 2 elements"},
      {p + R"({"approved":[[],[[]@],[]]}}})",
       "invalid length 0, expected struct NetworkCapability with 1 element"},
      {p + R"({"approved":[[],[],[[]@]]}}})",
       "invalid length 0, expected struct ProcessCapability with 1 element"},
      {R"([2,{},3@])", "trailing characters"},
      {R"([2,{},]@)", "trailing comma"},
      {R"([2,]@)", "trailing comma"},
      {p + R"({"expires_at":"x"@}}})", "invalid type: string \"x\", expected u64"},
      {R"("doc"@)", "invalid type: string \"doc\", expected struct StoreDocument"},
      {p + R"(true@}})", "invalid type: boolean `true`, expected struct StoredGrant"},
      {p + R"({"approved":7@}}})", "invalid type: integer `7`, expected struct PermissionSet"},
      {p + R"({"approved":[[5@],[],[]]}}})",
       "invalid type: integer `5`, expected struct FilesystemCapability"},
      {p + R"({"approved":[[],["e"@],[]]}}})",
       "invalid type: string \"e\", expected struct NetworkCapability"},
      {p + R"({"approved":[[],[],[null@]]}}})",
       "invalid type: null, expected struct ProcessCapability"},
      {R"({"schema_version":2,"grants":null@})", "invalid type: null, expected a map"},
      {R"({"schema_version":2,"grants":@[]})", "invalid type: sequence, expected a map"},
      {p + R"({"approved":{"filesystem":@{}}}}})", "invalid type: map, expected a sequence"},
      {p + R"({"tool_id":3@}}})", "invalid type: integer `3`, expected a string"},
      {p + R"({"approved":[[],[{"endpoint":null@}],[]]}}})",
       "invalid type: null, expected a string"},
      {p + R"({"platform":"Windows"@}}})",
       "unknown variant `Windows`, expected one of `linux`, `macos`, `windows`"},
      {p + R"({"scope":"Persistent"@}}})",
       "unknown variant `Persistent`, expected one of `launch`, `session`, `persistent`"},
      {p + R"({"approved":[[["execute"@,"x"]],[],[]]}}})",
       "unknown variant `execute`, expected one of `read`, `write`, `deny`"},
      {p + R"({"platform":{"macOS"@:null}}}})",
       "unknown variant `macOS`, expected one of `linux`, `macos`, `windows`"},
      {p + R"({"platform":2@}}})", "expected value"},
      {p + R"({"platform":n@ull}}})", "expected value"},
      {p + R"({"platform":[@"windows"]}}})", "expected value"},
      {p + R"({"platform":{}@}}})", "expected value"},
      {p + R"({"platform":{"windows":@{}}}}})", "invalid type: map, expected unit"},
      {p + R"({"platform":{"windows":1@}}}})", "invalid type: integer `1`, expected unit"},
      {p + R"({"platform":{"windows":null@,"linux":null}}}})", "expected value"},
      {p + R"({"issued_at":-1@}}})", "invalid value: integer `-1`, expected u64"},
      {p + R"({"expires_at":-5@}}})", "invalid value: integer `-5`, expected u64"},
      {p + R"({"issued_at":1.0@}}})", "invalid type: floating point `1.0`, expected u64"},
      {p + R"({"issued_at":1e3@}}})", "invalid type: floating point `1000.0`, expected u64"},
      {p + R"({"expires_at":18446744073709551616@}}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"schema_version":4294967296@})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":-1@})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":"2"@})", "invalid type: string \"2\", expected u32"},
  });
}

TEST(StoreDocumentRead, SyntaxMessages) {
  // End-of-input errors carry the full length of the text as their column. A byte order mark is
  // not skipped, so the reader stops at its first byte. Rows with raw bytes such as \xff use
  // ordinary literals, because a raw string would keep the escape as text.
  expect_failures({
      {"@", "EOF while parsing a value"},
      {"  @", "EOF while parsing a value"},
      {"\xef@\xbb\xbf{\"schema_version\":2}", "expected value"},
      {R"({"schema_version":2} {@"schema_version":2})", "trailing characters"},
      {R"({"schema_version":2,"grants":{}@)", "EOF while parsing an object"},
      {R"({"schema_version":2,"grants":{"k":["d"@)", "EOF while parsing a list"},
      {R"({"schema_version@)", "EOF while parsing a string"},
      {R"({"schema_version" 2@})", "expected `:`"},
      {R"({"schema_version":2 "@grants":{}})", "expected `,` or `}`"},
      {R"([2 {@}])", "expected `,` or `]`"},
      {R"({"schema_version":2,"grants":{},}@)", "trailing comma"},
      {R"({"schema_version":nul}@)", "expected ident"},
      {R"({"schema_version":2,2@:1})", "key must be a string"},
      {R"({"schema_version":2,"grants":{"k":{"tool_id":"a\q@"}}})", "invalid escape"},
      {R"({"schema_version":-}@)", "invalid number"},
      {R"({"schema_version":1e999@})", "number out of range"},
      {R"({"schema_version":2,"grants":{"\ud800"@:1}})", "unexpected end of hex escape"},
      {R"({"schema_version":2,"grants":{"\ud800\u0041@":1}})",
       "lone leading surrogate in hex escape"},
      {"{\"schema_version\":2,\"grants\":{\"\xff\"@:1}}", "invalid unicode code point"},
      {"{\"schema_version\":2,\"grants\":{\"a\x01@\":1}}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"schema_version":2,"grants":{1@:2}})", "key must be a string"},
      // A form feed is not white space.
      {"\f@{}", "expected value"},
      {R"([2,@)", "EOF while parsing a value"},
      {R"({"schema_version":01@})", "invalid number"},
      {R"({"schema_version":2,"grants":{"\udc00@":1}})", "lone leading surrogate in hex escape"},
      // Skipped values must be well-formed all the same.
      {R"({"x":[1,]@,"schema_version":2})", "expected value"},
      {R"({"x":{"a":1 "@b":2},"schema_version":2})", "expected `,` or `}`"},
  });
}

TEST(StoreDocumentRead, PositionsCountLinesAndBytes) {
  auto read = StoreDocument::from_json(
      "{\n  \"schema_version\": 2,\n  \"grants\": {\n    \"k\": {\"platform\": \"x\"}\n  }\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "unknown variant `x`, expected one of `linux`, `macos`, `windows` at line 4 column 25");
}

TEST(StoreDocumentRead, DeepUndeclaredValuesAreSkippedWithoutDepthLimit) {
  // Deep enough that a reader calling itself once per level would be likely to exhaust the stack,
  // so skipping has to manage without such recursion.
  constexpr int kDepth = 200000;
  std::string deep =
      R"({"x":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"schema_version":2})";
  auto read = StoreDocument::from_json(deep);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->grants.empty());
  std::string unclosed = R"({"x":)" + std::string(kDepth, '{');
  // Only the refusal is checked, with no message or position, so the wording for this input may
  // change freely.
  EXPECT_FALSE(StoreDocument::from_json(unclosed));
}

}  // namespace
}  // namespace quillmere::permissions
