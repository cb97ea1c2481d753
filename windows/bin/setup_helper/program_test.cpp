// The built program, run as the setup client runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/sha256.h"
#include "win32/filtering.h"
#include "win32/memory.h"
#include "windows/bin/setup_helper/setup_helper_testing.h"
#include "windows/capability/lock.h"
#include "windows/capability/state_testing.h"
#include "windows/capability/store.h"
#include "windows/firewall_contract.h"
#include "windows/setup/owner_key.h"
#include "windows/wfp_contract.h"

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

TEST_F(SetupRunTest, InstallKeepsRecoversCreatesOrRefusesTheCapabilityState) {
  expect_complete(install());
  const std::string capabilities = state("capabilities.json");
  // A state with pending work is refused; managed objects alone are not.
  using capability::testing::full_state;
  struct Case {
    const char* what;
    void (*shape)(capability::CapabilityState&);
    bool refused;
  };
  const Case cases[] = {
      {"managed objects only",
       [](capability::CapabilityState& s) {
         s.named_pipe_acls.clear();
         s.pending_materialization_removal.reset();
       },
       false},
      {"a pipe record",
       [](capability::CapabilityState& s) { s.pending_materialization_removal.reset(); }, true},
      {"a pending removal journal",
       [](capability::CapabilityState& s) { s.named_pipe_acls.clear(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capability::CapabilityState shaped = full_state();
    c.shape(shaped);
    ASSERT_TRUE(shaped.validate());
    write_host("t/state/capabilities.json", shaped.encode().value());
    if (c.refused) {
      EXPECT_EQ(install(), 125);
      EXPECT_EQ(failed_at(), "capability_state/capability_state_decode");
      EXPECT_NE(response_.find("interrupted filesystem transaction"), std::string::npos);
    } else {
      expect_complete(install());
      // Uninstall waits until every managed object is restored.
      EXPECT_EQ(uninstall(), 125);
      EXPECT_EQ(failed_at(), "uninstall/cleanup");
      EXPECT_NE(response_.find("before all managed ACL and materialization state is restored"),
                std::string::npos);
      EXPECT_TRUE(state_exists("setup.json"));
    }
  }
  write_host("t/state/capabilities.json", capabilities);

  // Only the backup: moved back and kept.
  std::filesystem::rename(host("t/state/capabilities.json"),
                          host("t/state/capabilities.json.backup"));
  expect_complete(install());
  EXPECT_EQ(state("capabilities.json"), capabilities);
  EXPECT_FALSE(state_exists("capabilities.json.backup"));

  // Neither file, but a marker: the state is not made again.
  std::filesystem::remove(host("t/state/capabilities.json"));
  EXPECT_EQ(install(), 125);
  EXPECT_EQ(failed_at(), "capability_state/capability_state_read");
  EXPECT_NE(response_.find("refusing to recreate missing capability-SID state"), std::string::npos);
  EXPECT_TRUE(state_exists("setup.json"));
}

TEST_F(SetupRunTest, AFailedProvisioningKeepsTheStateAndHoldsNothing) {
  expect_complete(install());
  const std::string capabilities = state("capabilities.json");
  EXPECT_EQ(install("NetUserSetInfo 1 5\n"), 125);
  EXPECT_EQ(progress_, "OfflineAccount: provisioning dedicated sandbox accounts");
  EXPECT_FALSE(state_exists("setup.json"));
  EXPECT_EQ(state("capabilities.json"), capabilities);
  // Byte 1 and the mutex were released with the program.
  capability::CapabilityStore store(request_.state_directory, request_.owner_sid);
  EXPECT_TRUE(store.lock_uninstall_exclusion());
  expect_complete(install());
}

TEST_F(SetupRunTest, AProgramKilledInAnyStepLeavesAMachineThatInstallsAndUninstalls) {
  // One crash point inside each step after the capability state.
  const char* crashes[] = {
      "MoveFileExW 1 exit 3",             // the first capability state's move
      "NetUserAdd 2 exit 3",              // between the two users
      "MoveFileExW 3 exit 3",             // staging the runner
      "LsaAddAccountRights 2 exit 3",     // the online account's rights
      "CryptProtectData 2 exit 3",        // the credential record
      "INetFwRules::Add 2 exit 3",        // between two rules
      "FwpmFilterAdd0 5 exit 3",          // inside the filter transaction
      "FwpmTransactionCommit0 1 exit 3",  // at the commit
      "FwpmFilterGetByKey0 16 exit 3",    // in the read-back
  };
  for (const char* crash : crashes) {
    SCOPED_TRACE(crash);
    EXPECT_EQ(install(crash), 3);
    EXPECT_FALSE(state_exists("setup.json"));
    expect_complete(install());
    expect_complete(uninstall());
    EXPECT_FALSE(exists(NativeString("C:\\t\\state")));
  }
  // An uninstall killed before it deletes the state files can be run again;
  // one killed among them or later finds no state (or no lock file) and is
  // refused until an install has run, which must then succeed.
  struct UninstallCrash {
    const char* fault;
    bool repeatable;
  };
  const UninstallCrash uninstall_crashes[] = {
      {"INetFwRules::Remove 2 exit 3", true}, {"FwpmTransactionCommit0 1 exit 3", true},
      {"RemoveDirectoryW 1 exit 3", true},   // bin
      {"NetUserDel 1 exit 3", true},         // bin gone, the accounts next
      {"DeleteFileW 6 exit 3", false},       // capabilities.json gone
      {"RemoveDirectoryW 2 exit 3", false},  // the lock file gone
  };
  for (const UninstallCrash& crash : uninstall_crashes) {
    SCOPED_TRACE(crash.fault);
    expect_complete(install());
    EXPECT_EQ(uninstall(crash.fault), 3);
    if (!crash.repeatable) {
      EXPECT_EQ(uninstall(), 125);
      EXPECT_EQ(failed_at(), "uninstall/cleanup");
      expect_complete(install());
    }
    expect_complete(uninstall());
    EXPECT_FALSE(exists(NativeString("C:\\t\\state")));
  }
}

TEST_F(SetupRunTest, UninstallRefusesLeftoversAndRunningSandboxes) {
  expect_complete(install());
  capability::CapabilityStore store(request_.state_directory, request_.owner_sid);
  {
    // A launch holds byte 1 shared: a refusal, not an unsafe lock file.
    auto lifetime = store.lock_sandbox_lifetime();
    ASSERT_TRUE(lifetime);
    EXPECT_EQ(uninstall(), 125);
    EXPECT_EQ(failed_at(), "uninstall/active_sandboxes");
    EXPECT_NE(response_.find(R"("native_code":33)"), std::string::npos);
    EXPECT_EQ(install(), 125);
    EXPECT_EQ(failed_at(), "capability_state/active_sandboxes");
    EXPECT_EQ(progress_, "StateDirectory: preparing protected state directory");
  }
  // A stray file in bin stops the run before the accounts, the state and
  // the binding go; without it the uninstall runs again.
  write_host("t/state/bin/stray.txt", "x");
  EXPECT_EQ(uninstall(), 125);
  EXPECT_EQ(failed_at(), "uninstall/cleanup");
  EXPECT_NE(response_.find("failed to remove empty setup directory C:\\\\t\\\\state\\\\bin"),
            std::string::npos)
      << response_;
  EXPECT_TRUE(state_exists("capabilities.lock"));
  std::filesystem::remove(host("t/state/bin/stray.txt"));
  expect_complete(uninstall());
}

TEST_F(SetupRunTest, UninstallReadsTheBackupWhenTheStateIsMissing) {
  expect_complete(install());
  std::filesystem::rename(host("t/state/capabilities.json"),
                          host("t/state/capabilities.json.backup"));
  expect_complete(uninstall());
  EXPECT_FALSE(exists(NativeString("C:\\t\\state")));
}

// Another process holds the lock file open (as a verification does) while
// the program reaches the lock file's deletion; the program waits for it.
TEST_F(SetupRunTest, UninstallWaitsForABriefHolderOfTheLockFile) {
  expect_complete(install());
  auto opened = capability::CapabilityStore::open_protected_file(
      request_.owner_sid, NativeString("C:\\t\\state\\capabilities.lock"));
  ASSERT_TRUE(opened);
  std::optional<win32::Handle> holder(std::move(*opened));
  auto run = std::async(std::launch::async, [&] { return uninstall(); });
  // The state files go just before the lock file: from then on the program
  // waits for the holder.
  for (int i = 0; i < 1000 && state_exists("capabilities.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(state_exists("capabilities.json"));
  EXPECT_TRUE(state_exists("capabilities.lock"));
  holder.reset();
  expect_complete(run.get());
  EXPECT_FALSE(exists(NativeString("C:\\t\\state")));
}

// A backend construction in another process holds byte 0; the program
// resolves the state only once it is free.
TEST_F(SetupRunTest, InstallResolvesTheStateUnderTheMutationLock) {
  expect_complete(install());
  capability::CapabilityStore store(request_.state_directory, request_.owner_sid);
  auto locked = store.lock_for_mutation();
  ASSERT_TRUE(locked);
  auto run = std::async(std::launch::async, [&] { return install(); });
  const std::string waiting =
      "CapabilityState: creating and verifying protected capability-SID state";
  for (int i = 0; i < 1000 && host_contents("t/response.progress") != waiting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host_contents("t/response.progress"), waiting);
  std::move(*locked).release();
  expect_complete(run.get());
}

// The binding accepts another spelling of the bound directory; the ports
// follow the spelling, so the earlier pair's permits must go with the rebind.
TEST_F(SetupRunTest, ARespeltReinstallLeavesOnePermitPairWhichUninstallRemoves) {
  const auto permits = [&](const NativeString& directory) {
    const auto ports = derive_proxy_ports(directory);
    auto filters = build_wfp_filter_list(request_.owner_sid, ports);
    return std::vector<WfpFilterSpec>(filters.begin() + 12, filters.begin() + 14);
  };
  const auto present = testing::filters_present;
  const NativeString first("C:\\t\\state"), respelt("C:\\T\\STATE");
  ASSERT_NE(derive_proxy_ports(first), derive_proxy_ports(respelt));
  const auto use = [&](const NativeString& directory) {
    request_.state_directory = directory;
    const auto ports = derive_proxy_ports(directory);
    request_.proxy_ports.assign(ports.begin(), ports.end());
  };
  use(first);
  expect_complete(install());
  use(respelt);
  expect_complete(install());
  EXPECT_EQ(present(permits(first)), 0u);
  EXPECT_EQ(present(permits(respelt)), 2u);
  expect_complete(uninstall());
  EXPECT_EQ(present(permits(first)) + present(permits(respelt)), 0u);
}

}  // namespace
}  // namespace quillmere::windows
