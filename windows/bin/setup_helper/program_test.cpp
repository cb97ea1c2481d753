// The built program, run as the setup client runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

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

TEST_F(SetupProgramTest, AnInstallPreparesTheStateDirectoryAndStopsWhereTheProgramEnds) {
  EXPECT_EQ(run_request("S-1-5-21-1-2-3-1001", R"(C:\\t\\base\\state)"), 125);
  EXPECT_EQ(host_contents("t/response.progress"),
            "StateDirectory: preparing protected state directory");
  EXPECT_TRUE(exists(NativeString("C:\\t\\base\\state")));
  EXPECT_NE(host_contents("t/response.json").find(R"("code":"invalid_protocol_version")"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmere::windows
