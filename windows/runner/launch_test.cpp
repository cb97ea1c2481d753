// The runner launch on an installation laid out in the test machine, with
// this test program as the installed runner (its scripted bootstrap) and a
// runner double that connects both pipes once resumed.
#include "windows/runner/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/memory.h"
#include "win32/protect.h"
#include "win32/testing/handle_count.h"
#include "win32/testing/test_machine.h"
#include "windows/contract/protected_path.h"
#include "windows/runner/host_testing.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;
using win32::Handle;
using win32::standin::TestMachine;
using LaunchKind = RunnerLaunchError::Kind;

constexpr char kGroupSid[] = "S-1-5-32-545";

using win32::standin::host_path_of;
using win32::testing::live_handle_count;

// A password sealed as the setup program seals it.
std::vector<std::uint8_t> sealed(std::string_view password) {
  std::vector<std::uint8_t> plain(password.begin(), password.end());
  win32::DATA_BLOB in{win32::DWORD(plain.size()), plain.data()}, out{};
  EXPECT_TRUE(win32::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr,
                                      CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, out));
  win32::LocalPtr<win32::BYTE> blob(out.pbData);
  return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

struct LaunchFixture : ::testing::Test {
  TestMachine machine;
  std::string owner = owner_sid();
  InstalledRunner files{on_machine("C:\\inst\\bin\\runner.exe"),
                        on_machine("C:\\inst\\bin\\runner-manifest.json"), Handle(), Handle()};
  InstalledSetup installation;
  NativeString work = on_machine("C:\\work");

  // A path of the test machine's C: and its host path.
  static NativeString on_machine(std::string_view path) {
    return NativeString(win32::standin::on_test_machine(path));
  }
  std::filesystem::path host(std::string_view path) const {
    return win32::standin::host_path(machine, path);
  }

  void protect(const NativeString& path, const std::string& extra) {
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16("O:" + owner + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + owner + ")" + extra),
        SDDL_REVISION_1);
    ASSERT_TRUE(descriptor);
    ASSERT_TRUE(win32::SetFileSecurityW(
        path.to_utf16(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, *descriptor));
  }

  void SetUp() override {
    ASSERT_TRUE(win32::create_directory_all(on_machine("C:\\inst\\bin").to_utf16()));
    ASSERT_TRUE(win32::create_directory_all(work.to_utf16()));
    std::filesystem::copy_file(host_path_of(win32::module_file_name().value_or(u"Z:")),
                               host("C:\\inst\\bin\\runner.exe"));
    std::ofstream(host("C:\\inst\\bin\\runner-manifest.json")) << "{}";
    // The scripted bootstrap reads what to do from the account name.
    installation.state_directory = on_machine("C:\\inst");
    installation.owner_sid = owner;
    installation.accounts.offline_name = "report";
    installation.accounts.online_name = "ready";
    installation.accounts.group_sid = kGroupSid;
    ProtectedCredentials record{kInstallationRecordVersion, "report", sealed("offline secret"),
                                "ready", sealed("online secret")};
    auto bytes = encode_record(record);
    ASSERT_TRUE(bytes);
    std::ofstream(host("C:\\inst\\credentials.json.dpapi")) << *bytes;
    installation.credential_sha256 = sha256_hex(*bytes);
    protect(files.runner_path, std::string("(A;;0x1200a9;;;") + kGroupSid + ")");
    protect(files.manifest_path, std::string("(A;;0x120089;;;") + kGroupSid + ")");
    protect(on_machine("C:\\inst\\credentials.json.dpapi"), "");
    auto runner = verify_installed_resource(files.runner_path, owner, kGroupSid, false);
    auto manifest = verify_installed_resource(files.manifest_path, owner, kGroupSid, true);
    if (!(runner && manifest) && !quillmere::testing::files_keep_dacls()) {
      GTEST_SKIP() << "Wine keeps no file DACLs (it reads one back from the Unix mode bits), so "
                      "the installed runner and manifest never read back as protected: "
                   << (runner ? manifest.error().message() : runner.error().message());
    }
    ASSERT_TRUE(runner && manifest);
    files.runner = std::move(*runner);
    files.manifest = std::move(*manifest);
  }
  void TearDown() override {
    win32::testing::clear_faults();
    EXPECT_EQ(testing::live_connect_threads(), 0);
  }

  // The runner double the bootstrap reported, when there was one.
  std::optional<Handle> runner_double() {
    std::ifstream in(host("C:\\work\\runner.pid"));
    win32::DWORD pid = 0;
    if (!(in >> pid)) return std::nullopt;
    auto process = win32::OpenProcess(
        SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
    if (!process) return std::nullopt;
    return std::move(*process);
  }
  // True when no runner double runs any more; one that does is ended here.
  bool runner_double_gone() {
    auto process = runner_double();
    if (!process) return true;
    bool gone = win32::WaitForSingleObject(*process, 0).value_or(99) == WAIT_OBJECT_0;
    if (!gone) {
      ADD_FAILURE() << "runner double still runs, exit code "
                    << win32::GetExitCodeProcess(*process).value_or(0);
      (void)win32::TerminateProcess(*process, 1);
    }
    std::filesystem::remove(host("C:\\work\\runner.pid"));
    return gone;
  }
};

TEST_F(LaunchFixture, TheRunnerIsConnectedToldItsParentAndBounded) {
  int handles_before = live_handle_count();
  auto launch = launch_runner(files, installation, work, false);
  ASSERT_TRUE(launch) << launch.error().display();
  EXPECT_TRUE(launch->request && launch->response && launch->boundary);
  EXPECT_NE(launch->job_handle, 0u);
  auto runner = runner_double();
  ASSERT_TRUE(runner);
  EXPECT_EQ(win32::WaitForSingleObject(*runner, 0).value_or(99), WAIT_TIMEOUT);
  // Besides the launch's own (two pipes, the boundary's job and runner
  // handles) nothing is left: the bootstrap's hand-over is closed.
  EXPECT_EQ(live_handle_count(), handles_before + 4 + 1);  // + the test's own runner handle
  // Dropping the launch result ends the runner through its boundary.
  *launch = RunnerLaunch{};
  EXPECT_EQ(win32::WaitForSingleObject(*runner, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(win32::GetExitCodeProcess(*runner).value_or(0), 125u);
  EXPECT_TRUE(runner_double_gone());
}

TEST_F(LaunchFixture, TheOnlineFlagChoosesTheOnlineAccount) {
  // The scripted bootstrap started as the online account ("ready") answers
  // with a ready frame.
  auto launch = launch_runner(files, installation, work, true);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().display(), "clean bootstrap reported an unexpected ready message");
}

TEST_F(LaunchFixture, ATamperedInstallationFailsBeforeAnyProcess) {
  protect(files.manifest_path,
          std::string("(A;;0x120089;;;") + kGroupSid + ")(A;;FA;;;S-1-5-32-546)");
  auto launch = launch_runner(files, installation, work, false);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().kind, LaunchKind::RunnerResource);
  EXPECT_NE(launch.error().display().find("protected Windows setup security descriptor mismatch"),
            std::string::npos)
      << launch.error().display();
  EXPECT_FALSE(runner_double());

  // A credential record other than the one recorded at setup.
  protect(files.manifest_path, std::string("(A;;0x120089;;;") + kGroupSid + ")");
  installation.credential_sha256 = std::string(64, '0');
  auto other_record = launch_runner(files, installation, work, false);
  ASSERT_FALSE(other_record);
  EXPECT_EQ(other_record.error().kind, LaunchKind::RunnerResource);
  EXPECT_NE(other_record.error().debug().find("DigestMismatch"), std::string::npos)
      << other_record.error().debug();
  EXPECT_FALSE(runner_double());
}

TEST_F(LaunchFixture, ACredentialRecordOpenForWritingCannotBePinned) {
  auto writer =
      win32::CreateFileW(on_machine("C:\\inst\\credentials.json.dpapi").to_utf16(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(writer) << writer.error();
  auto launch = launch_runner(files, installation, work, false);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().kind, LaunchKind::RunnerResource);
  EXPECT_NE(launch.error().display().find("protected Windows setup path is unsafe"),
            std::string::npos)
      << launch.error().display();
}

TEST_F(LaunchFixture, AFailureAtEachStepLeavesNothingOfTheLaunch) {
  struct Step {
    const char* call;
    std::uint64_t nth;
    std::string expected;  // the debug form's start
  };
  const Step steps[] = {
      {"GetSecurityInfo", 1, "RunnerResource"},            // 1: installed runner re-check
      {"ProcessPrng", 1, "Pipe(Random"},                   // 2: runner pipe names
      {"CreateJobObjectW", 1, "Job(Create"},               // 3: job
      {"CreateFileW", 1, "RunnerResource"},                // 4: credential record
      {"SetFilePointerEx", 1, "RunnerResource"},           // 4.5: rewound
      {"ProcessPrng", 2, "Pipe(Random"},                   // 5: report pipe name
      {"CreateNamedPipeW", 1, "Pipe(Create"},              // 6: report pipe
      {"CreateProcessW", 1, "Bootstrap(ProcessStart"},     // 7: bootstrap
      {"OpenWindowStationW", 1, "DesktopAccess"},          // 8: the station's entry
      {"SetSecurityInfo", 1, "DesktopAccess"},             // 8: (the double's SID is no logon SID)
      {"CreateNamedPipeW", 2, "Pipe(Create"},              // 9: request pipe
      {"CreateNamedPipeW", 3, "Pipe(Create"},              // 9: response pipe
      {"SetSecurityInfo", 2, "ProcessDescriptorApply"},    // 10: runner process
      {"SetSecurityInfo", 3, "ProcessDescriptorApply"},    // 10: runner thread
      {"ResumeThread", 1, "Resume"},                       // 12: connection
      {"OpenProcessToken", 1, "ParentIdentityTokenOpen"},  // 13: parent identity
      {"WriteFile", 1, "ParentIdentityFrame"},             // 14: parent_identity frame
  };
  for (const Step& step : steps) {
    int handles_before = live_handle_count();
    win32::testing::fail_call(step.call, step.nth, ERROR_ACCESS_DENIED);
    auto launch = launch_runner(files, installation, work, false);
    win32::testing::clear_faults();
    ASSERT_FALSE(launch) << step.call << " " << step.nth;
    EXPECT_EQ(launch.error().debug().rfind(step.expected, 0), 0u)
        << step.call << " " << step.nth << ": " << launch.error().debug();
    EXPECT_TRUE(runner_double_gone()) << step.call << " " << step.nth;
    EXPECT_EQ(live_handle_count(), handles_before) << step.call << " " << step.nth;
  }
}

}  // namespace
}  // namespace quillmere::windows::runner
