// The built program, run as the setup client runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "windows/bin/setup_helper/setup_helper_testing.h"
#include "windows/setup/owner_key.h"

namespace quillmere::windows {
namespace {

class SetupProgramTest : public testing::SetupMachine {
 protected:
  // Runs the program with `arguments` (shell words); its exit code, with
  // standard error kept in stderr_.
  int run(const std::string& arguments) {
    std::string command = std::string("'") + QUILLMERE_SETUP_HELPER_PROGRAM + "' " + arguments +
                          " 2>'" + host("t/stderr") + "'";
    int status = std::system(command.c_str());
    stderr_ = host_contents("t/stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int run_request(std::string_view owner, std::string_view state_directory) {
    write_host("t/request.json",
               R"({"version":1,"operation":"install","owner_sid":")" + std::string(owner) +
                   R"(","state_directory":")" + std::string(state_directory) +
                   R"(","setup_helper_sha256":"aa","command_runner_source":"C:\\r.exe",)"
                   R"("command_runner_sha256":"bb","proxy_ports":[40000,40001]})");
    return run(R"('--request' 'C:\t\request.json' '--response' 'C:\t\response.json')");
  }

  std::string stderr_;
};

// A request for C:\t\state with the digests of the built program and of a
// placeholder runner, run through the program.
class SetupRunTest : public SetupProgramTest {
 protected:
  void SetUp() override {
    SetupProgramTest::SetUp();
    ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\source"));
    write_host("t/source/runner.exe", "placeholder runner");
    request_.state_directory = NativeString("C:\\t\\state");
    std::ifstream program(QUILLMERE_SETUP_HELPER_PROGRAM, std::ios::binary);
    std::stringstream bytes;
    bytes << program.rdbuf();
    request_.setup_helper_sha256 = sha256_hex(bytes.str());
    request_.command_runner_sha256 = sha256_hex("placeholder runner");
    request_.proxy_ports = {40000, 40001};
  }

  // The exit code; response_ and progress_ hold what the run left.
  int run_operation(SetupOperation operation, std::string_view faults = "") {
    request_.operation = operation;
    write_host("t/request.json", request_.to_json().value());
    win32::testing::write_fault_file(faults);
    (void)win32::DeleteFileW(u"C:\\t\\response.json");
    int code = run(R"('--request' 'C:\t\request.json' '--response' 'C:\t\response.json')");
    win32::testing::write_fault_file("");
    response_ = host_contents("t/response.json");
    progress_ = host_contents("t/response.progress");
    return code;
  }
  int install(std::string_view faults = "") {
    return run_operation(SetupOperation::Install, faults);
  }
  int uninstall(std::string_view faults = "") {
    return run_operation(SetupOperation::Uninstall, faults);
  }
  void expect_complete(int code) {
    EXPECT_EQ(code, 0) << response_ << "\n" << progress_ << "\n" << stderr_;
    EXPECT_EQ(response_, R"({"version":1,"outcome":{"status":"complete"}})");
  }
  // The failure's "stage" and "code" of the response, as "stage/code".
  std::string failed_at() const {
    auto field = [&](std::string_view key) {
      std::string marker = "\"" + std::string(key) + "\":\"";
      std::size_t at = response_.find(marker);
      if (at == std::string::npos) return std::string("?");
      at += marker.size();
      return response_.substr(at, response_.find('"', at) - at);
    };
    return field("stage") + "/" + field("code");
  }
  std::string state(const std::string& below = "") const {
    return host_contents("t/state/" + below);
  }
  bool state_exists(std::string_view below) const {
    return exists(NativeString("C:\\t\\state\\" + std::string(below)));
  }

  SetupRequest request_ = testing::sample_request();
  std::string response_;
  std::string progress_;
};

TEST_F(SetupProgramTest, WithoutArgumentsItSaysWhatIsMissing) {
  EXPECT_EQ(run(""), 125);
  EXPECT_EQ(stderr_, "quillmere-windows-setup: missing --request\n");
  EXPECT_EQ(names_in("t"), std::vector<std::string>{"stderr"});
}

TEST_F(SetupProgramTest, AnUnelevatedRunFailsAtElevation) {
  win32::testing::set_token_elevation(false);
  EXPECT_EQ(run_request("S-1-5-21-1-2-3-1001", R"(C:\\t\\state)"), 125);
  EXPECT_EQ(stderr_,
            "quillmere-windows-setup: elevated setup failed; inspect the structured response\n");
  EXPECT_EQ(
      host_contents("t/response.json"),
      R"({"version":1,"outcome":{"status":"failed","stage":"elevation","code":"not_elevated",)"
      R"("native_code":null,"detail":"the Windows setup helper must run with an elevated )"
      R"(administrator token"}})");
  EXPECT_EQ(host_contents("t/response.progress"), "Elevation: validating elevated setup identity");
}

// The owner text reaches every descriptor the program writes: SDDL spliced
// behind a SID would give Everyone full access to the state directory.
TEST_F(SetupProgramTest, AnOwnerCarryingSddlIsRefusedBeforeAnyDirectoryExists) {
  const std::string injected = "S-1-5-21-1)(A;;GA;;;WD";
  const std::string state =
      "C:\\\\ProgramData\\\\Quillmere\\\\windows-sandbox\\\\" + owner_sid_digest_hex(injected);
  EXPECT_EQ(run_request(injected, state), 125);
  EXPECT_EQ(host_contents("t/response.json"),
            R"({"version":1,"outcome":{"status":"failed","stage":"request",)"
            R"("code":"invalid_owner_sid","native_code":null,)"
            R"("detail":"setup owner must be a canonical Windows account SID"}})");
  EXPECT_EQ(host_contents("t/response.progress"), "Request: validating setup request boundary");
  EXPECT_FALSE(exists(NativeString("C:\\ProgramData\\Quillmere")));
}

TEST_F(SetupRunTest, InstallThenReinstallKeepsTheStateThenUninstallRemovesEverything) {
  expect_complete(install());
  EXPECT_EQ(progress_, "Marker: committing verified setup marker");
  for (const char* name :
       {"capabilities.lock", "capabilities.json", "setup.json", "credentials.json.dpapi",
        "bin\\runner-manifest.json", "bin\\quillmere-windows-command-runner.exe"}) {
    EXPECT_TRUE(state_exists(name)) << name;
  }
  const std::string capabilities = state("capabilities.json");
  EXPECT_TRUE(capabilities.starts_with(R"({"version":1,"namespace_sid":"S-1-5-21-)"))
      << capabilities;
  EXPECT_NE(capabilities.find(R"("entries":[],"acl_objects":[],"named_pipe_acls":[])"),
            std::string::npos);
  const std::string marker = state("setup.json");

  expect_complete(install());
  EXPECT_EQ(state("capabilities.json"), capabilities);
  EXPECT_NE(state("setup.json"), marker);  // new passwords, new credential digest

  expect_complete(uninstall());
  EXPECT_EQ(progress_, "Request: validating setup request boundary");
  EXPECT_FALSE(exists(NativeString("C:\\t\\state")));
  // An uninstall without a lock file is refused.
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\state"));
  EXPECT_EQ(uninstall(), 125);
  EXPECT_EQ(failed_at(), "uninstall/cleanup");
  EXPECT_NE(response_.find(
                "protected capability lock path C:\\\\t\\\\state\\\\capabilities.lock is unsafe"),
            std::string::npos)
      << response_;
}

}  // namespace
}  // namespace quillmere::windows
