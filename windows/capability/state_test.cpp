/*
 * Pins down the JSON text of a CapabilityState and the lookup of a record by its path. The codec
 * tests start from the shared example or full state, change one stretch of text or one field, and
 * expect either an equal state or a known refusal. Decoding looks at shape and number ranges,
 * while the model rules belong to CapabilityState::validate(), which is not called here, so some
 * states round-trip although validate() would refuse them. The edits find their place by plain
 * search and so depend on the exact spelling of the documents.
 */
#include "windows/capability/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "windows/capability/state_testing.h"

namespace quillmere::windows::capability {
namespace {

using testing::example_state;
using testing::full_state;
using ::testing::HasSubstr;
using testing::kExampleDocument;

// Comparing whole texts fixes the key order, the lack of white space, and that empty lists and
// absent journals are written as [] and null instead of being left out. The search texts of later
// cases rest on this spelling.
TEST(CapabilityStateCodec, ExampleDocumentIsExact) {
  auto encoded = example_state().encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kExampleDocument);
}

TEST(CapabilityStateCodec, RoundTrips) {
  // The codec does not care that a state holds every journal at once.
  CapabilityState journals = full_state();
  const ManagedAclObject& object = journals.acl_objects[0];
  // Shaped as a release: the object goes back to its unprotected original, with a prior record and
  // no next one. With the removal journal that full_state() already holds, the state ends up with
  // four journals, where validate() accepts at most one.
  journals.pending_acl_mutation =
      PendingAclMutation{object.path, object.identity, object.current, testing::empty_dacl(false),
                         object,      std::nullopt};
  journals.pending_inherited_acl_release = PendingInheritedAclRelease{object};
  const MaterializedObject& created = journals.materialized_objects[0];
  journals.pending_materialization = PendingMaterialization{
      NativeString("C:\\work\\more"), created.descriptor, NativeString("C:\\work\\more\\m"),
      created.marker_descriptor, testing::nonce(9)};
  for (const CapabilityState& state :
       {CapabilityState{}, example_state(), full_state(), journals}) {
    auto encoded = state.encode();
    ASSERT_TRUE(encoded) << encoded.error().display();
    auto decoded = CapabilityState::decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, state);
  }
  // Backslashes are doubled and non-ASCII letters written as UTF-8.
  std::string full = *full_state().encode();
  EXPECT_THAT(full, HasSubstr("\"path\":\"C:\\\\work\\\\d\xc3\xa9j\xc3\xa0\""));
  EXPECT_THAT(full, HasSubstr("\"name\":\"\\\\\\\\.\\\\pipe\\\\tool\""));
  EXPECT_THAT(full, HasSubstr("\"phase\":\"directory_delete_armed\""));
}

// The example document with one stretch replaced.
std::string example_with(std::string_view from, std::string_view to) {
  std::string text(kExampleDocument);
  std::size_t at = text.find(from);
  // A missing search text is reported here, and replace() then throws std::out_of_range for npos,
  // so a case cannot quietly run on the unchanged document. The first match is the one replaced.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// A path holding an unpaired surrogate (a name Windows keeps, and one a
// sandboxed command may make) is written with that unit as a \u escape and
// read back exactly, wherever the state holds a path; a text that is not a
// path still takes none.
TEST(CapabilityStateCodec, PathsWithUnpairedSurrogatesRoundTrip) {
  // Builds C:\x, DC00, a backslash, D800, n. DC00 is a trailing unit with no leading one before
  // it, and D800 a leading unit followed by a plain letter, so neither forms a pair.
  std::u16string units = u"C:\\x";
  units.push_back(0xDC00);
  units += u"\\";
  units.push_back(0xD800);
  units += u"n";
  const NativeString lone = NativeString::from_utf16(units);
  CapabilityState in_entry = example_state();
  in_entry.entries[0].path = lone;
  CapabilityState in_marker = full_state();
  in_marker.materialized_objects[0].marker_path = lone;
  CapabilityState in_parent = full_state();
  // The parent is optional, so the else branch fails the test instead of letting in_parent run as
  // a plain copy of the full state.
  if (auto& parent = in_parent.acl_objects[0].restore_parent)
    parent->path = lone;
  else
    FAIL() << "the full state restores a parent";
  // Longer than the writer's buffer, with escapes on both sides.
  CapabilityState in_long = example_state();
  // An é takes two bytes in UTF-8 and a quote two once escaped, so about 10000 bytes lie on either
  // side of the surrogates.
  in_long.entries[0].path = NativeString::from_utf16(u"C:\\" + std::u16string(5000, u'\u00e9') +
                                                     units + std::u16string(5000, u'"'));
  for (const auto& state : {in_entry, in_marker, in_parent, in_long}) {
    auto encoded = state.encode();
    ASSERT_TRUE(encoded) << encoded.error().display();
    auto decoded = CapabilityState::decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, state);
    EXPECT_EQ(decoded->encode(), encoded);
  }
  EXPECT_THAT(*in_entry.encode(), HasSubstr(R"("path":"C:\\x\udc00\\\ud800n")"));

  struct Case {
    const char* written;
    std::u16string path;
  };
  const Case cases[] = {
      // A pair written as two escapes is one character, as it always was.
      {R"("C:\\\ud83d\ude00")", u"C:\\\U0001F600"},
      // A leading unit before an escape that is not its trailing one.
      {R"("\ud800\\\ud800\u0041\udbff")",
       u"\xD800\\\xD800"
       u"A\xDBFF"},
  };
  for (const Case& c : cases) {
    auto decoded = CapabilityState::decode(example_with(R"("C:\\work")", c.written));
    ASSERT_TRUE(decoded) << c.written << ": " << decoded.error().display();
    EXPECT_EQ(decoded->entries[0].path.to_utf16(), c.path) << c.written;
  }
  // The escape is the one form: a surrogate's bytes written raw are not UTF-8.
  for (const char* raw : {"\"C:\xed\xb0\x80\"", "\"\\n\xed\xa0\x80\"", "\"\xed\xa0\x80\\n\""}) {
    auto refused = CapabilityState::decode(example_with(R"("C:\\work")", raw));
    ASSERT_FALSE(refused) << raw;
    EXPECT_THAT(refused.error().display(), HasSubstr("invalid unicode code point")) << raw;
  }
  // With its closing quote, the search text matches the namespace SID and not the entry's longer
  // one. UTF-8 has no form for a lone surrogate, so a SID holding one must be refused.
  auto sid = CapabilityState::decode(
      example_with(R"("S-1-5-21-11-22-33-44")", R"("S-1-5-21-11-22-33-44\udc00")"));
  ASSERT_FALSE(sid);
  EXPECT_THAT(sid.error().display(), HasSubstr("lone leading surrogate in hex escape"));
}

// Base record that the cases below edit by search. Its two DACLs hold the same 8 bytes and differ
// in the protected flag; a search for the bytes finds those of original, which come first.
const std::string kAclObject =
    R"({"path":"C:\\w","identity":{"volume_serial_number":7,"file_id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]},)"
    R"("original":{"bytes":[2,0,8,0,0,0,0,0],"protected":false},"current":{"bytes":[2,0,8,0,0,0,0,0],"protected":true}})";

std::string with_acl_object(std::string_view object) {
  return example_with(R"("acl_objects":[])", R"("acl_objects":[)" + std::string(object) + "]");
}

TEST(CapabilityStateCodec, DecoderCases) {
  struct Case {
    std::string name;
    std::string document;
    std::string refusal = {};  // empty: decodes
  };
  std::string file_id_15 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
  std::string nonce_31 = "[1";
  // The bracket and the first 1 are already there, so 30 rounds give 31 values. nonce_33 has to be
  // copied before nonce_31 gets its closing bracket below.
  for (int i = 1; i < 31; ++i) nonce_31 += ",1";
  std::string nonce_33 = nonce_31 + ",1,1]";
  nonce_31 += "]";
  // The full state's document with the first marker nonce replaced.
  auto with_nonce = [](std::string_view nonce) {
    std::string text = *full_state().encode();
    // 15 is the length of the search text, quotes and colon included, so at lands on the opening
    // bracket. The next closing bracket ends the nonce, as its values are plain numbers.
    std::size_t at = text.find(R"("marker_nonce":)") + 15;
    return text.replace(at, text.find(']', at) + 1 - at, nonce);
  };
  // Several numbers sit just past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64 and
  // -9223372036854775809 is one below -2^63. Columns count from 1: in {"version":1,"x":[1,] the
  // bracket after the comma is byte 21. Records may also be lists in field order; there
  // restore_parent may be left off the end, but a mutation's next may not, although the object
  // form can omit it. Version 2 and an empty bytes list decode, since refusing them is left to
  // validate().
  const Case cases[] = {
      {"white space between tokens",
       " {\n\t\"version\" : 1 ,\r\n" + std::string(kExampleDocument).substr(13) + "\n"},
      {"no named pipes, no journals",
       R"({"version":1,"namespace_sid":"S-1-5-21-11-22-33-44","entries":[],"acl_objects":[],"materialized_objects":[]})"},
      {"no materialized objects",
       R"({"version":1,"namespace_sid":"S","entries":[],"acl_objects":[]})",
       "missing field `materialized_objects` at line 1 column 63"},
      {"no version", example_with(R"("version":1,)", ""), "missing field `version`"},
      {"entries twice", example_with(R"("acl_objects":[])", R"("entries":[],"acl_objects":[])"),
       "duplicate field `entries`"},
      {"unknown keys at any depth",
       example_with(R"("role":"write_root")", R"("role":"write_root","x":{"y":[1,{"z":null}]})")
           .replace(1, 0, R"("extra":[[{}]],)")},
      {"unknown value malformed", example_with(R"("version":1,)", R"("version":1,"x":[1,],)"),
       "expected value at line 1 column 21"},
      {"role capitalised", example_with(R"("write_root")", R"("Write_Root")"),
       "unknown variant `Write_Root`, expected `profile_guard` or `write_root`"},
      {"role as object", example_with(R"("write_root")", R"({"write_root":null})")},
      {"role as number", example_with(R"("write_root")", "1"), "expected value"},
      {"version 2 decodes", example_with(R"("version":1)", R"("version":2)")},
      {"version fraction", example_with(R"("version":1)", R"("version":1.0)"),
       "invalid type: floating point"},
      {"version exponent", example_with(R"("version":1)", R"("version":1e0)"), "invalid type"},
      {"version negative", example_with(R"("version":1)", R"("version":-1)"),
       "invalid value: integer `-1`"},
      {"version too large", example_with(R"("version":1)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      // An integer beyond 64 bits is out of range too, not a wrong type.
      {"version above 64 bits", example_with(R"("version":1)", R"("version":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u32"},
      {"version below 64 bits", example_with(R"("version":1)", R"("version":-9223372036854775809)"),
       "invalid value: integer `-9223372036854775809`, expected u32"},
      {"version above 64 bits with a fraction",
       example_with(R"("version":1)", R"("version":18446744073709551616.5)"),
       "invalid type: floating point"},
      {"volume serial above 64 bits",
       with_acl_object(
           std::string(kAclObject).replace(kAclObject.find(":7,"), 3, ":99999999999999999999999,")),
       "invalid value: integer `99999999999999999999999`, expected u64"},
      {"byte above 64 bits",
       with_acl_object(
           std::string(kAclObject).replace(kAclObject.find("[2,0,8"), 2, "[18446744073709551616")),
       "invalid value: integer `18446744073709551616`, expected u8"},
      {"object without parent", with_acl_object(kAclObject)},
      {"object with null parent",
       with_acl_object(kAclObject.substr(0, kAclObject.size() - 1) + R"(,"restore_parent":null})")},
      {"mutation without prior and next",
       example_with(
           R"("pending_acl_mutation":null)",
           R"("pending_acl_mutation":{"path":"C:\\w","identity":{"volume_serial_number":7,"file_id":)"
           R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]},"before":{"bytes":[],"protected":false},)"
           R"("after":{"bytes":[],"protected":true}})")},
      {"positional mutation without next",
       example_with(
           R"("pending_acl_mutation":null)",
           R"("pending_acl_mutation":["C:\\w",[7,[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]],[[],false],)"
           R"([[],true],null])"),
       "invalid length 5, expected struct PendingAclMutation with 6 elements"},
      {"file id of 15",
       with_acl_object(std::string(kAclObject).replace(kAclObject.find("[1,2"), 38, file_id_15)),
       "invalid length 15, expected an array of length 16"},
      {"file id of 17",
       with_acl_object(std::string(kAclObject).replace(kAclObject.find("16]"), 3, "16,17]")),
       "trailing characters"},
      {"byte 256",
       with_acl_object(std::string(kAclObject).replace(kAclObject.find("[2,0,8"), 2, "[256")),
       "invalid value: integer `256`, expected u8"},
      {"byte -1",
       with_acl_object(std::string(kAclObject).replace(kAclObject.find("[2,0,8"), 2, "[-1")),
       "invalid value: integer `-1`, expected u8"},
      {"empty bytes",
       with_acl_object(
           std::string(kAclObject).replace(kAclObject.find("[2,0,8,0,0,0,0,0]"), 17, "[]"))},
      {"protected as number",
       with_acl_object(std::string(kAclObject).replace(kAclObject.find("false"), 5, "0")),
       "invalid type: integer `0`, expected a boolean"},
      {"nonce of 31", with_nonce(nonce_31), "invalid length 31, expected an array of length 32"},
      {"nonce of 33", with_nonce(nonce_33), "trailing characters"},
      {"positional state", R"([1,"S-1-5-21-11-22-33-44",[],[],[],null,null,[],null,null])"},
      {"positional state of four", R"([1,"S",[],[]])",
       "invalid length 5, expected struct CapabilityState with 10 elements"},
      {"positional state too long", R"([1,"S",[],[],[],null,null,[],null,null,1])",
       "trailing characters"},
      {"positional object of four",
       with_acl_object(
           R"(["C:\\w",[7,[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]],[[2,0,8,0,0,0,0,0],false],)"
           R"([[2,0,8,0,0,0,0,0],true]])")},
      {"positional entry of three",
       example_with(R"({"profile_sha256")", R"(["a","write_root","C:\\w"],{"profile_sha256")"),
       "invalid length 3, expected struct FilesystemCapability with 4 elements"},
      {"entry not a record", example_with(R"("entries":[)", R"("entries":[7,)"),
       "invalid type: integer `7`, expected struct FilesystemCapability"},
      {"state not a record", "true",
       "invalid type: boolean `true`, expected struct CapabilityState"},
      {"trailing bytes", std::string(kExampleDocument) + "x", "trailing characters"},
      {"trailing white space", std::string(kExampleDocument) + " \r\n\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.document);
    auto decoded = CapabilityState::decode(c.document);
    if (c.refusal.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().display();
    } else {
      // Fatal, because error() below needs a failed result. It ends the whole test, so later cases
      // do not run after it.
      ASSERT_FALSE(decoded);
      EXPECT_THAT(decoded.error().display(), HasSubstr(c.refusal));
      EXPECT_TRUE(decoded.error().placed());
    }
  }
}

// Unknown keys are skipped and not kept in the state, so a document with extra keys loses them
// once it is read and written again.
TEST(CapabilityStateCodec, SkippedKeysAreGoneAfterTheNextWrite) {
  auto decoded = CapabilityState::decode(
      example_with(R"("version":1,)", R"("version":1,"later":{"a":[1,2]},)"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->encode(), kExampleDocument);
}

TEST(CapabilityStateCodec, FindRecordByPath) {
  CapabilityState state = full_state();
  // Copied, not referenced, because push_back() below may move the list's elements.
  ManagedAclObject second = state.acl_objects[0];
  second.identity.volume_serial_number = 99;
  // Another spelling of the first record's path: lower-case drive, forward slashes, other letter
  // case and a closing slash.
  second.path = NativeString("c:/WORK/Déjà/");
  state.acl_objects.push_back(second);
  // The key is built from É where the stored path has é, so a match needs case folding beyond
  // ASCII. The result points into the list and must be the first record, hence the comparison of
  // addresses below.
  const ManagedAclObject* found = find_record_by_path(
      state.acl_objects, policy::object_path_key(NativeString("C:\\work\\d\u00c9j\u00e0")));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &state.acl_objects[0]);
  EXPECT_EQ(
      find_record_by_path(state.acl_objects, policy::object_path_key(NativeString("C:\\other"))),
      nullptr);
  EXPECT_EQ(find_record_by_path(std::vector<MaterializedObject>{},
                                policy::object_path_key(NativeString("C:\\w"))),
            nullptr);
  const MaterializedObject* created = find_record_by_path(
      state.materialized_objects, policy::object_path_key(state.materialized_objects[0].path));
  EXPECT_EQ(created, &state.materialized_objects[0]);
}

}  // namespace
}  // namespace quillmere::windows::capability
