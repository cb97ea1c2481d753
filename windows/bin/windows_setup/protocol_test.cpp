#include "windows/bin/windows_setup/protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "win32/error.h"
#include "windows/bin/windows_setup/windows_setup_testing.h"

namespace quillmere::windows::setup_program {
namespace {

using Code = SetupFailureCode;

const NativeString kRequestPath("C:\\t\\request.json");
const NativeString kResponsePath("C:\\t\\response.json");

constexpr std::string_view kValidRequest =
    R"({"version":1,"operation":"install","owner_sid":"S-1-5-21-1-2-3-1001",)"
    R"("state_directory":"C:\\state","setup_helper_sha256":"aa","command_runner_source":)"
    R"("\\\\?\\C:\\app\\runner.exe","command_runner_sha256":"bb","proxy_ports":[40000,40001]})";

// The text as a JSON string body: backslashes and quotes escaped.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<NativeString> command_line(std::initializer_list<std::string_view> words) {
  std::vector<NativeString> out;
  for (std::string_view word : words) out.emplace_back(word);
  return out;
}

class ProtocolTest : public testing::SetupMachine {
 protected:
  // Runs the program's body on the standard paths with `reconcile` (which
  // records the request it got).
  SetupHelperExit run(Result<void, SetupFailure> outcome = {}) {
    auto reconcile = [&](const SetupRequest& request,
                         ProgressSink progress) -> Result<void, SetupFailure> {
      received_ = request;
      progress(SetupStage::StateDirectory, "preparing protected state directory");
      return outcome;
    };
    return run_setup_helper(
        command_line({"--request", "C:\\t\\request.json", "--response", "C:\\t\\response.json"}),
        reconcile);
  }
  std::string response() const { return host_contents("t/response.json"); }

  std::optional<SetupRequest> received_;
};

TEST_F(ProtocolTest, CommandLineIsCheckedBeforeAnythingIsRead) {
  struct Case {
    std::vector<NativeString> arguments;
    std::string_view message;
  } cases[] = {
      {{}, "missing --request"},
      {command_line({"--request"}), "missing request path"},
      {command_line({"--request", "C:\\t\\request.json"}), "missing --response"},
      {command_line({"--request", "C:\\t\\request.json", "--response"}), "missing response path"},
      {command_line({"--response", "C:\\t\\response.json", "--request", "C:\\t\\request.json"}),
       "expected --request <absolute-path> --response <absolute-path>"},
      {command_line({"--Request", "C:\\t\\request.json", "--response", "C:\\t\\response.json"}),
       "expected --request <absolute-path> --response <absolute-path>"},
      {command_line(
           {"--request", "C:\\t\\request.json", "--response", "C:\\t\\response.json", "extra"}),
       "expected --request <absolute-path> --response <absolute-path>"},
      {command_line({"--request", "request.json", "--response", "C:\\t\\response.json"}),
       "setup protocol paths must be absolute"},
      {command_line({"--request", "C:\\t\\request.json", "--response", "C:response.json"}),
       "setup protocol paths must be absolute"},
  };
  write_host("t/request.json", kValidRequest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    bool reconciled = false;
    auto reconcile = [&](const SetupRequest&, ProgressSink) -> Result<void, SetupFailure> {
      reconciled = true;
      return {};
    };
    SetupHelperExit exit = run_setup_helper(c.arguments, reconcile);
    EXPECT_EQ(exit.code, 125);
    EXPECT_EQ(exit.error_line, "quillmere-windows-setup: " + std::string(c.message) + "\n");
    EXPECT_FALSE(reconciled);
    EXPECT_EQ(names_in("t"), std::vector<std::string>{"request.json"});
  }
}

TEST(ProgressPath, ExtensionOfTheLastNameIsReplaced) {
  struct Case {
    std::string_view response;
    std::string_view progress;
  } cases[] = {
      {"C:\\t\\response.json", "C:\\t\\response.progress"},
      {"C:\\t\\out", "C:\\t\\out.progress"},
      {"C:\\t\\a.b.json", "C:\\t\\a.b.progress"},
      {"C:\\t\\.hidden", "C:\\t\\.hidden.progress"},
      {"C:\\t.d\\out", "C:\\t.d\\out.progress"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_path_for(NativeString(c.response)), NativeString(c.progress)) << c.response;
  }
}

TEST_F(ProtocolTest, SuccessWritesTheExactCompleteResponse) {
  write_host("t/request.json", kValidRequest);
  SetupHelperExit exit = run();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(exit.error_line, "");
  EXPECT_EQ(response(), R"({"version":1,"outcome":{"status":"complete"}})");
  EXPECT_EQ(host_contents("t/response.progress"),
            "StateDirectory: preparing protected state directory");
  ASSERT_TRUE(received_);
  EXPECT_EQ(received_->owner_sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(received_->state_directory, NativeString("C:\\state"));
  EXPECT_EQ(received_->command_runner_source, NativeString("\\\\?\\C:\\app\\runner.exe"));
  EXPECT_EQ(received_->proxy_ports, (std::vector<std::uint16_t>{40000, 40001}));
}

TEST_F(ProtocolTest, AStepFailureBecomesTheOutcomeWithOrWithoutANativeCode) {
  struct Case {
    SetupFailure failure;
    std::string_view response;
  } cases[] = {
      {SetupFailure::create(SetupStage::CapabilityState, Code::ActiveSandboxes, true,
                            "refusing to reconcile \"now\""),
       R"({"version":1,"outcome":{"status":"failed","stage":"capability_state",)"
       R"("code":"active_sandboxes","native_code":33,"detail":"refusing to reconcile \"now\""}})"},
      {SetupFailure::plain(SetupStage::Request, Code::InvalidOwnerSid, "bad owner"),
       R"({"version":1,"outcome":{"status":"failed","stage":"request",)"
       R"("code":"invalid_owner_sid","native_code":null,"detail":"bad owner"}})"},
  };
  write_host("t/request.json", kValidRequest);
  for (const Case& c : cases) {
    std::filesystem::remove(host("t/response.json"));
    SetupHelperExit exit = run(Err(c.failure));
    EXPECT_EQ(exit.code, 125);
    EXPECT_EQ(exit.error_line,
              "quillmere-windows-setup: elevated setup failed; inspect the structured response\n");
    EXPECT_EQ(response(), c.response);
  }
}

TEST_F(ProtocolTest, RequestFailuresAreAnsweredWithoutReconciling) {
  const std::string at_limit =
      std::string(kValidRequest) + std::string(kMaxSetupRequestBytes - kValidRequest.size(), ' ');
  struct Case {
    std::optional<std::string> bytes;  // none: no request file
    Code code;
    std::string detail;
  } cases[] = {
      {std::nullopt, Code::RequestRead,
       "failed to read setup request C:\\t\\request.json: " +
           win32::os_error_text(ERROR_FILE_NOT_FOUND)},
      {at_limit + " ", Code::RequestTooLarge,
       "setup request is too large: 1048577 bytes exceeds 1048576"},
      {at_limit + std::string(4096, ' '), Code::RequestTooLarge,
       "setup request is too large: 1048577 bytes exceeds 1048576"},
      {"", Code::RequestDecode,
       "failed to decode setup request: EOF while parsing a value at line 1 column 0"},
      {R"({"version":2,"operation":"install","owner_sid":"S","state_directory":"C:\\s",)"
       R"("setup_helper_sha256":"","command_runner_source":"C:\\r","command_runner_sha256":"",)"
       R"("proxy_ports":[]})",
       Code::InvalidProtocolVersion, "expected protocol version 1, found 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    std::filesystem::remove(host("t/request.json"));
    std::filesystem::remove(host("t/response.json"));
    if (c.bytes) write_host("t/request.json", *c.bytes);
    received_.reset();
    SetupHelperExit exit = run();
    EXPECT_EQ(exit.code, 125);
    EXPECT_FALSE(received_);
    std::string native = c.code == Code::RequestRead ? "2" : "null";
    EXPECT_EQ(response(),
              R"({"version":1,"outcome":{"status":"failed","stage":"request","code":")" +
                  std::string(json_name(c.code)) + R"(","native_code":)" + native +
                  R"(,"detail":")" + json_escaped(c.detail) + R"("}})");
    // No step ran, so no progress was reported.
    EXPECT_FALSE(std::filesystem::exists(host("t/response.progress")));
  }
  // Exactly the limit is decoded.
  write_host("t/request.json", at_limit);
  std::filesystem::remove(host("t/response.json"));
  EXPECT_EQ(run().code, 0);
  EXPECT_TRUE(received_);
}

TEST(RequestDecode, StrictFieldRules) {
  const std::string base(kValidRequest);
  auto from = [&](std::string_view key) { return base.substr(base.find(key)); };
  struct Case {
    std::string bytes;
    std::string_view error;  // empty: decoded
  } cases[] = {
      {base, ""},
      {base.substr(0, base.size() - 1) + R"(,"extra":{"nested":[1,2]}})", ""},
      {"  " + base + "\n\t ", ""},
      {R"([1,"uninstall","S-1-5-18","C:\\s","aa","C:\\r","bb",[1,2]])", ""},
      {R"({"owner_sid":"S-1-5-18",)" + base.substr(1), "duplicate field `owner_sid`"},
      {base.substr(0, base.find(R"(,"proxy_ports")")) + "}", "missing field `proxy_ports`"},
      {R"({"version":-1)" + from(R"(,"operation")"), "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"operation":"repair")" + from(R"(,"owner_sid")"),
       "unknown variant `repair`"},
      {base + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto decoded = SetupRequest::from_json(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().display();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_TRUE(decoded.error().display().starts_with(c.error)) << decoded.error().display();
    }
  }
}

TEST_F(ProtocolTest, AnUnwritableResponseIsReportedOnStandardError) {
  write_host("t/request.json", kValidRequest);
  SetupHelperExit exit = run_setup_helper(
      command_line({"--request", "C:\\t\\request.json", "--response", "C:\\t\\gone\\r.json"}),
      [](const SetupRequest&, ProgressSink) -> Result<void, SetupFailure> { return {}; });
  EXPECT_EQ(exit.code, 125);
  EXPECT_EQ(exit.error_line,
            "quillmere-windows-setup: failed to write setup response C:\\t\\gone\\r.json: " +
                win32::os_error_text(ERROR_PATH_NOT_FOUND) + "\n");
}

// The caller owns the directory both files are written to: what it planted
// there is never followed, and an existing response is never overwritten.
TEST_F(ProtocolTest, PlantedLinksAndFilesAreRefused) {
  QM_SKIP_WITHOUT_SYMBOLIC_LINKS();
  write_host("t/request.json", kValidRequest);
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\victim"));
  write_host("t/victim/file", "precious");
  struct Case {
    std::string_view planted;
    std::function<void()> plant;
  } cases[] = {
      {"link at the response path",
       [&] { std::filesystem::create_symlink(host("t/victim/file"), host("t/response.json")); }},
      {"dangling link at the response path",
       [&] { std::filesystem::create_symlink(host("t/victim/new"), host("t/response.json")); }},
      {"existing response", [&] { write_host("t/response.json", "earlier"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    std::filesystem::remove(host("t/response.json"));
    std::filesystem::remove(host("t/response.progress"));
    c.plant();
    SetupHelperExit exit = run();
    EXPECT_EQ(exit.code, 125);
    EXPECT_TRUE(exit.error_line.starts_with(
        "quillmere-windows-setup: failed to write setup response C:\\t\\response.json: "))
        << exit.error_line;
    EXPECT_EQ(host_contents("t/victim/file"), "precious");
    EXPECT_EQ(names_in("t/victim"), std::vector<std::string>{"file"});
  }
}

TEST_F(ProtocolTest, ALinkInTheResponseDirectoryIsRefusedAndNothingIsLeftBehind) {
  QM_SKIP_WITHOUT_SYMBOLIC_LINKS();
  write_host("t/request.json", kValidRequest);
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\victim"));
  std::filesystem::create_directory_symlink(host("t/victim"), host("t/via"));
  SetupHelperExit exit = run_setup_helper(
      command_line({"--request", "C:\\t\\request.json", "--response", "C:\\t\\via\\response.json"}),
      [](const SetupRequest&, ProgressSink progress) -> Result<void, SetupFailure> {
        progress(SetupStage::Request, "validating setup request boundary");
        return {};
      });
  EXPECT_EQ(exit.code, 125);
  EXPECT_TRUE(exit.error_line.find("resolves outside its requested path") != std::string::npos)
      << exit.error_line;
  EXPECT_TRUE(names_in("t/victim").empty());
}

TEST_F(ProtocolTest, ProgressReplacesTheFileAndIgnoresWhatItCannotWrite) {
  QM_SKIP_WITHOUT_SYMBOLIC_LINKS();
  const ProgressReporter reporter(NativeString("C:\\t\\response.progress"));
  reporter.report(SetupStage::CapabilityState,
                  "creating and verifying protected capability-SID state");
  reporter.report(SetupStage::Marker, "committing verified setup marker");
  EXPECT_EQ(host_contents("t/response.progress"), "Marker: committing verified setup marker");

  // A link planted at the progress path: the report is dropped, the target
  // kept, and the run goes on to its response.
  std::filesystem::remove(host("t/response.progress"));
  write_host("t/victim", "precious");
  std::filesystem::create_symlink(host("t/victim"), host("t/response.progress"));
  write_host("t/request.json", kValidRequest);
  SetupHelperExit exit = run();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(host_contents("t/victim"), "precious");
  EXPECT_EQ(response(), R"({"version":1,"outcome":{"status":"complete"}})");

  // Nor is a file truncated through a hard link planted in its place.
  std::filesystem::remove(host("t/response.progress"));
  std::filesystem::remove(host("t/response.json"));
  std::filesystem::create_hard_link(host("t/victim"), host("t/response.progress"));
  EXPECT_EQ(run().code, 0);
  EXPECT_EQ(host_contents("t/victim"), "precious");

  // Nor is a progress file left where a parent link led.
  ProgressReporter(NativeString("C:\\t\\gone\\response.progress")).report(SetupStage::Request, "x");
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\elsewhere"));
  std::filesystem::create_directory_symlink(host("t/elsewhere"), host("t/via"));
  ProgressReporter(NativeString("C:\\t\\via\\response.progress")).report(SetupStage::Request, "x");
  EXPECT_TRUE(names_in("t/elsewhere").empty());
}

}  // namespace
}  // namespace quillmere::windows::setup_program
