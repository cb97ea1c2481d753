/*
 * Pins the JSON text of the spawn request and failure records, and the rules for reading them
 * back. The tests work through whole runner messages: a record's text is wrapped in a message and
 * an envelope, framed, decoded, and then compared with a value or with part of the refusal text.
 * One fixture request and its exact JSON serve as the base, and most spawn variants replace a
 * single member of that text. The writer is checked against literal text as well as by round trip,
 * because a round trip alone would pass if both sides changed in the same way.
 */
#include "windows/runner/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "windows/runner/protocol.h"
#include "windows/runner/protocol_testing.h"

namespace quillmere::windows::runner {
namespace {

using testing::decode_payload_frame;
using testing::envelope;
using ::testing::HasSubstr;
using M = RunnerMessage;

// Must stay in step with kCmdVerJson, which is this same request as text. The environment block is
// built with an explicit length of 5 because the literal holds zeros: without it the string would
// stop after "A=1" and lose both terminators.
RunnerSpawnRequest cmd_ver_request() {
  return RunnerSpawnRequest{
      .command = {u"cmd", u"/c", u"ver"},
      .working_directory = u"C:\\",
      .environment_block = std::u16string(u"A=1\0\0", 5),
      .capability_sids = {"S-1-5-21-1-2-3-1001"},
      .strict_local_ipc = false,
      .route_sid = std::nullopt,
      .account = SandboxAccountKind::Offline,
      .standard_handles = {.stdin_handle = 4, .stdout_handle = 8, .stderr_handle = 12},
      .job_handle = 16,
  };
}

const std::string kCmdVerJson =
    R"({"command":[[99,109,100],[47,99],[118,101,114]],"working_directory":[67,58,92],)"
    R"("environment_block":[65,61,49,0,0],"capability_sids":["S-1-5-21-1-2-3-1001"],"strict_local_ipc":false,)"
    R"("route_sid":null,"account":"offline","standard_handles":{"stdin":4,"stdout":8,"stderr":12},"job_handle":16})";

const std::string kMismatchJson =
    R"({"stage":"request","code":"requested_account_mismatch","native_code":null,)"
    R"("detail":"spawn request selected a different provisioned account"})";

// The request text is inserted unchecked, so malformed or mistyped records reach the decoder
// exactly as a case spells them.
std::string spawn_of(std::string_view request) {
  return envelope(R"({"type":"spawn","request":)" + std::string(request) + "}");
}
std::string failed_of(std::string_view failure) {
  return envelope(R"({"type":"failed","failure":)" + std::string(failure) + "}");
}

TEST(RunnerRecords, WrittenInDeclaredOrderWithoutWhiteSpace) {
  EXPECT_EQ(*encode_runner_payload(M::Spawn{cmd_ver_request()}), spawn_of(kCmdVerJson));
  // The fixture asks for Offline, so running as Online yields the failure record, while running as
  // Offline further down yields none.
  auto mismatch = check_requested_account(cmd_ver_request(), SandboxAccountKind::Online);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(*encode_runner_payload(M::Failed{*mismatch}), failed_of(kMismatchJson));
  EXPECT_FALSE(check_requested_account(cmd_ver_request(), SandboxAccountKind::Offline));

  std::string units;
  json::StringSink sink(units);
  {
    // The inner block ends the writer's life before the text is compared. The three arrays go out
    // one after another with nothing between them, which is why the expected text has no commas
    // outside the brackets.
    json::Writer w(sink);
    serialize_utf16_array(u"hi", w);
    serialize_utf16_array(u"", w);
    // The leading zero shows that the length comes from the string and not from a terminator.
    serialize_utf16_array(std::u16string{0, 0xD800, 0xFFFF}, w);
  }
  EXPECT_EQ(units, "[104,105][][0,55296,65535]");
}

TEST(RunnerRecords, EveryMessageRoundTrips) {
  RunnerSpawnRequest wide = cmd_ver_request();
  wide.command.push_back(std::u16string{0xD800, u'x', 0xDFFF});  // lone surrogates stay code units
  // The accented letter is one code unit, 233, where UTF-8 would need two bytes.
  wide.working_directory = u"C:\\w\u00e9rk";
  wide.route_sid = "S-1-5-21-9-9-9-77";
  wide.strict_local_ipc = true;
  wide.account = SandboxAccountKind::Online;
  // The largest 64-bit value shows that handles keep full integer precision; passing through a
  // double would round it up to 2^64.
  wide.standard_handles = {18446744073709551615u, 1, 2};
  wide.capability_sids = {"S-1-15-3-1", "S-1-15-3-2"};
  // The values sit at the edges of their types: the largest 32-bit and 64-bit numbers, a zero, an
  // absent native code and an empty detail. One detail holds a line break, quotes and a non-ASCII
  // letter, so string escaping has to survive the trip too.
  const RunnerMessage messages[] = {
      M::BootstrapRunner{4294967295u, 0x1F4, 0x1F8, "S-1-5-5-0-123456"},
      M::ParentIdentity{0, 18446744073709551615u},
      M::Ready{},
      M::Spawn{cmd_ver_request()},
      M::Spawn{wide},
      M::Spawned{4242},
      M::Exited{0xC000013Au},
      M::Failed{{RunnerStage::Termination, RunnerFailureCode::JobTerminate, 0xFFFFFFFFu,
                 "line\n\"quoted\"\u00e9"}},
      M::Failed{{RunnerStage::Authentication, RunnerFailureCode::ManifestPath, std::nullopt, ""}},
  };
  for (const auto& message : messages) {
    testing::MemorySink sink;
    // Sink and source use their default chunk size, so neither splits the frame; only the content
    // is under test here. A failed assertion ends the whole test, leaving the later messages
    // untried.
    ASSERT_TRUE(write_runner_frame(sink, message));
    testing::MemorySource source(sink.bytes());
    auto read = read_runner_frame(source);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, message) << sink.bytes();
  }
}

// The spawn request with one member's text replaced.
std::string request_with(std::string_view member, std::string_view value,
                         std::string json = kCmdVerJson) {
  // The member must be present in json, because the search result is used without a check. The
  // quotes and colon in the key keep it from matching a longer name or a plain value.
  std::string key = "\"" + std::string(member) + "\":";
  std::size_t at = json.find(key) + key.size();
  std::size_t end = at;
  // Finds the end of the old value by bracket depth. For working_directory the scan starts at "[",
  // passes the commas inside at depth 1, returns to 0 at "]" and stops at the next comma. Quotes
  // are not tracked, so this relies on the fixture's strings holding no commas or brackets.
  int depth = 0;
  for (; end < json.size(); ++end) {
    char c = json[end];
    if (c == '[' || c == '{') ++depth;
    // Counted before the stop test, so that the last member works too: after job_handle's 16, the
    // record's own "}" takes the depth to -1 and the scan stops there, leaving the brace in the
    // kept tail.
    if (c == ']' || c == '}') --depth;
    if ((c == ',' && depth == 0) || depth < 0) break;
  }
  return json.substr(0, at) + std::string(value) + json.substr(end);
}

TEST(RunnerRecords, SpawnRequestReaderRules) {
  struct Case {
    std::string name;
    std::string request;
    std::string refusal = {};  // empty: reads
  };
  // All nine members in declared order, without keys: the command "p", the directory "C", a block
  // of two zeros, and so on down to job handle 16.
  const std::string positional =
      R"([[[112]],[67],[0,0],["S-1-15-3-1"],true,null,"online",[4,8,12],16])";
  // Unknown members are skipped, but a repeated one is refused. With two members missing, the
  // refusal names the one declared first. Emptiness is no reason to refuse: a command with no
  // elements and a block of one unit both read. Arrays of the wrong length get different texts,
  // depending on whether they are too short or too long. Cutting the last 4 characters of the
  // positional text removes ",16]", and the added "]" closes an array of eight.
  const Case cases[] = {
      {"as written", kCmdVerJson},
      {"route sid missing",
       R"({"command":[[99]],"working_directory":[67],"environment_block":[0,0],)"
       R"("capability_sids":[],"strict_local_ipc":false,"account":"offline",)"
       R"("standard_handles":{"stdin":1,"stdout":2,"stderr":3},"job_handle":4})"},
      {"members reversed",
       R"({"job_handle":4,"standard_handles":{"stderr":3,"stdout":2,"stdin":1},)"
       R"("account":"offline","route_sid":"S-1-5-9","strict_local_ipc":false,)"
       R"("capability_sids":[],"environment_block":[0,0],"working_directory":[67],)"
       R"("command":[[99]]})"},
      {"extra member", R"({"zzz":1,)" + kCmdVerJson.substr(1)},
      {"account twice", R"({"account":"online",)" + kCmdVerJson.substr(1),
       "duplicate field `account`"},
      {"no strict flag nor job",
       R"({"command":[[99]],"working_directory":[67],"environment_block":[0,0],)"
       R"("capability_sids":[],"account":"offline",)"
       R"("standard_handles":{"stdin":1,"stdout":2,"stderr":3}})",
       "missing field `strict_local_ipc`"},
      {"empty command and one-unit block",
       request_with("command", "[]", request_with("environment_block", "[0]"))},
      {"unit 65535", request_with("working_directory", "[65535]")},
      {"lone surrogate", request_with("working_directory", "[55296]")},
      {"unit 65536", request_with("working_directory", "[65536]"),
       "invalid value: integer `65536`, expected u16"},
      {"unit -1", request_with("working_directory", "[-1]"),
       "invalid value: integer `-1`, expected u16"},
      {"text as a string", request_with("working_directory", R"("C:\\")"),
       "invalid type: string \"C:\\\\\", expected a sequence"},
      {"command element not an array", request_with("command", "[99]"),
       "invalid type: integer `99`"},
      {"strict flag a number", request_with("strict_local_ipc", "1"),
       "invalid type: integer `1`, expected a boolean"},
      {"strict flag a string", request_with("strict_local_ipc", R"("true")"), "expected a boolean"},
      {"route sid a number", request_with("route_sid", "5"),
       "invalid type: integer `5`, expected a string"},
      {"sid not a string", request_with("capability_sids", "[1]"), "expected a string"},
      {"handles short", request_with("standard_handles", "[1,2]"),
       "invalid length 2, expected struct RunnerStandardHandles with 3 elements"},
      {"handles long", request_with("standard_handles", "[1,2,3,4]"),
       "invalid length 4, expected 3 elements in sequence"},
      {"handles missing stderr", request_with("standard_handles", R"({"stdin":1,"stdout":2})"),
       "missing field `stderr`"},
      {"handles not a record", request_with("standard_handles", "7"),
       "invalid type: integer `7`, expected struct RunnerStandardHandles"},
      {"job handle -1", request_with("job_handle", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"positional", positional},
      {"positional one short", positional.substr(0, positional.size() - 4) + "]",
       "invalid length 8, expected struct RunnerSpawnRequest with 9 elements"},
      {"positional one more", positional.substr(0, positional.size() - 1) + ",17]",
       "invalid length 10, expected 9 elements in sequence"},
      {"not a record", R"("spawn")",
       "invalid type: string \"spawn\", expected struct RunnerSpawnRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.request);
    // An empty refusal means the request must read, so the expected value is set to true; left
    // unset, it makes expect_decoded demand a refusal. The assertions inside that helper return
    // only from the helper, so the remaining cases still run after a failure.
    std::optional<bool> reads;
    if (c.refusal.empty()) reads = true;
    testing::expect_decoded(decode_payload_frame(spawn_of(c.request)), reads, c.refusal,
                            [](const RunnerMessage& m) { return m.get_if<M::Spawn>() != nullptr; });
  }
}

TEST(RunnerRecords, SpawnRequestValuesAsRead) {
  std::string without_route = kCmdVerJson;
  // The erased text, with its trailing comma, is 17 characters long, which leaves valid JSON with
  // no route_sid key. The result must equal the fixture, whose route is nullopt.
  without_route.erase(without_route.find(R"("route_sid":null,)"), 17);
  auto missing = decode_payload_frame(spawn_of(without_route));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(missing->get_if<M::Spawn>()->request, cmd_ver_request());

  auto surrogate =
      decode_payload_frame(spawn_of(request_with("working_directory", "[55296,65535,0]")));
  ASSERT_TRUE(surrogate);
  // A lone surrogate, the highest unit and a trailing zero all arrive unchanged, with no
  // replacement character and no cut at the zero.
  EXPECT_EQ(surrogate->get_if<M::Spawn>()->request.working_directory,
            (std::u16string{0xD800, 0xFFFF, 0}));

  auto positional = decode_payload_frame(
      spawn_of(R"([[[112]],[67],[0,0],["S-1-15-3-1"],true,null,"online",[4,8,12],16])"));
  ASSERT_TRUE(positional);
  // Each element lands in the member at the same position: 112 is "p", 67 is "C", and [4,8,12]
  // fills the three handles.
  EXPECT_EQ(positional->get_if<M::Spawn>()->request, (RunnerSpawnRequest{{u"p"},
                                                                         u"C",
                                                                         std::u16string(2, u'\0'),
                                                                         {"S-1-15-3-1"},
                                                                         true,
                                                                         std::nullopt,
                                                                         SandboxAccountKind::Online,
                                                                         {4, 8, 12},
                                                                         16}));

  // The whole spawn message in positional form.
  auto all = decode_payload_frame(
      R"([2,["spawn",[[[112]],[67],[0,0],[],false,"S-1-5-1",{"offline":{}},{"stdin":1,"stdout":2,"stderr":3},9]]])");
  // The outer array holds the version and then the message, which is its type name followed by the
  // request. Inside it, the account and the handles are written as objects, so array and object
  // forms can be mixed level by level.
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->get_if<M::Spawn>()->request.route_sid, std::optional<std::string>("S-1-5-1"));
}

TEST(RunnerRecords, EnumerationForms) {
  struct Case {
    std::string account;
    std::optional<SandboxAccountKind> expected;
    std::string refusal = {};
  };
  // A value may be given as its bare name, or as an object whose single key is the name and whose
  // content is null or {}. Names are case-sensitive, so "Online" is unknown. An object with no key
  // or two keys is refused, as is one whose content carries data.
  const Case cases[] = {
      {R"("online")", SandboxAccountKind::Online},
      {R"({"online":null})", SandboxAccountKind::Online},
      {R"({"offline":{}})", SandboxAccountKind::Offline},
      {R"("Online")", std::nullopt, "unknown variant `Online`, expected `offline` or `online`"},
      {R"({"Online":null})", std::nullopt, "unknown variant `Online`"},
      {"1", std::nullopt, "invalid type: integer `1`"},
      {"null", std::nullopt, "invalid type: null"},
      {"{}", std::nullopt, "map with a single key"},
      {R"({"online":null,"offline":null})", std::nullopt, "map with a single key"},
      {R"({"online":1})", std::nullopt, "invalid type"},
      {R"({"online":{"a":1}})", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    // Each spelling is tried both under its key and as the seventh element of an array, since both
    // forms must apply the same rules.
    for (bool positional : {false, true}) {
      std::string request =
          positional ? R"([[[112]],[67],[0,0],[],false,null,)" + c.account + R"(,[4,8,12],16])"
                     : request_with("account", c.account);
      testing::expect_decoded(
          decode_payload_frame(spawn_of(request)), c.expected, c.refusal,
          [](const RunnerMessage& m) { return m.get_if<M::Spawn>()->request.account; });
    }
  }
}

TEST(RunnerRecords, FailureReaderRules) {
  struct Case {
    std::string failure;
    std::optional<WindowsRunnerFailure> expected;
    std::string refusal = {};
  };
  // A missing native_code reads like null, while 0 stays a real value, distinct from none. The
  // upper limit is exact: 4294967295 reads and 4294967296 is refused. A repeated stage is refused
  // even when both values agree. The array form accepts the object spelling of a code, as in
  // {"token_privilege":null}, but needs four elements even when native_code is null.
  const Case cases[] = {
      {kMismatchJson, check_requested_account(cmd_ver_request(), SandboxAccountKind::Online)},
      {R"({"stage":"request","code":"requested_account_mismatch",)"
       R"("detail":"spawn request selected a different provisioned account"})",
       check_requested_account(cmd_ver_request(), SandboxAccountKind::Online)},
      {R"({"stage":"termination","code":"job_terminate","native_code":4294967295,"detail":""})",
       WindowsRunnerFailure{RunnerStage::Termination, RunnerFailureCode::JobTerminate, 4294967295u,
                            ""}},
      // Any pairing of stage and code reads.
      {R"({"stage":"wait","code":"manifest_path","native_code":0,"detail":"d"})",
       WindowsRunnerFailure{RunnerStage::Wait, RunnerFailureCode::ManifestPath, 0u, "d"}},
      {R"(["token",{"token_privilege":null},1300,"d"])",
       WindowsRunnerFailure{RunnerStage::Token, RunnerFailureCode::TokenPrivilege, 1300u, "d"}},
      {R"({"stage":"job","code":"job_list_apply","native_code":4294967296,"detail":""})",
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"stage":"job","code":"job_list_apply","native_code":-5,"detail":""})", std::nullopt,
       "invalid value: integer `-5`, expected u32"},
      {R"({"stage":"Job","code":"job_list_apply","detail":""})", std::nullopt,
       "unknown variant `Job`, expected one of `authentication`, `request`, `token`, `job`, "
       "`process`, `wait`, "
       "`termination`"},
      {R"({"stage":"job","code":"nope","detail":""})", std::nullopt,
       "unknown variant `nope`, expected one of"},
      {R"({"stage":"job","code":"job_list_apply"})", std::nullopt, "missing field `detail`"},
      {R"({"code":"job_list_apply","detail":"","stage":"job","stage":"job"})", std::nullopt,
       "duplicate field `stage`"},
      {R"({"stage":"job","code":"job_list_apply","detail":7})", std::nullopt, "expected a string"},
      {R"(["job","job_list_apply",null])", std::nullopt,
       "invalid length 3, expected struct WindowsRunnerFailure with 4 elements"},
      {R"(["job","job_list_apply",null,"",1])", std::nullopt,
       "invalid length 5, expected 4 elements in sequence"},
      {"[]", std::nullopt,
       "invalid length 0, expected struct WindowsRunnerFailure with 4 elements"},
      {"false", std::nullopt, "expected struct WindowsRunnerFailure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    testing::expect_decoded(decode_payload_frame(failed_of(c.failure)), c.expected, c.refusal,
                            [](const RunnerMessage& m) { return m.get_if<M::Failed>()->failure; });
  }
}

TEST(RunnerRecords, DiagnosticNames) {
  // Dereferenced without a check because the fixture's Offline always differs from Online, so a
  // failure is returned.
  auto failure = *check_requested_account(cmd_ver_request(), SandboxAccountKind::Online);
  EXPECT_EQ(
      failure.debug(),
      "WindowsRunnerFailure { stage: Request, code: RequestedAccountMismatch, native_code: None, "
      "detail: \"spawn request selected a different provisioned account\" }");
  EXPECT_EQ(native_code_debug(5), "Some(5)");
  EXPECT_EQ(native_code_debug(std::nullopt), "None");

  struct Case {
    std::string_view json;
    std::string_view diagnostic;
  };
  // Includes the first and last codes: a name dropped or added in the middle of the table would
  // shift every later entry and show up at the end. The multi-word names also check that each
  // underscore is removed and the letter after it raised.
  const std::pair<RunnerFailureCode, Case> codes[] = {
      {RunnerFailureCode::ManifestPath, {"manifest_path", "ManifestPath"}},
      {RunnerFailureCode::TokenDefaultDacl, {"token_default_dacl", "TokenDefaultDacl"}},
      {RunnerFailureCode::JobTerminate, {"job_terminate", "JobTerminate"}},
      {RunnerFailureCode::BootstrapHandleTransfer,
       {"bootstrap_handle_transfer", "BootstrapHandleTransfer"}},
  };
  for (const auto& [code, names] : codes) {
    EXPECT_EQ(json_name(code), names.json);
    EXPECT_EQ(diagnostic_name(code), names.diagnostic);
  }
  EXPECT_EQ(diagnostic_name(RunnerStage::Authentication), "Authentication");
  EXPECT_EQ(diagnostic_name(RunnerStage::Termination), "Termination");
  EXPECT_EQ(json_name(RunnerStage::Wait), "wait");
  EXPECT_EQ(diagnostic_name(SandboxAccountKind::Online), "Online");
  EXPECT_EQ(json_name(SandboxAccountKind::Offline), "offline");
}

}  // namespace
}  // namespace quillmere::windows::runner
