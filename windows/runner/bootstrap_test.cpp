// The clean bootstrap against scripted bootstraps (this test program started
// with the bootstrap flag): its command line, every kind of report, and the
// suspended runner and bootstrap never outliving the call.
#include "windows/runner/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"
#include "windows/runner/host_testing.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;
using win32::standin::TestMachine;
using BootstrapKind = CleanBootstrapError::Kind;

TEST(BootstrapCommandLine, TheTenArgumentsSurviveTheRunnersSplitting) {
  BootstrapArguments arguments{
      NativeString("C:\\Program Files\\q\\runner.exe"),
      u"\\\\.\\pipe\\Quillmere-bootstrap-00-report",
      4242,
      NativeString("C:\\state dir\\\\"),
      "",
      "say \"hi\" \\\"",
      {u"\\\\.\\pipe\\r-request", u"\\\\.\\pipe\\r-response"},
      NativeString("C:\\work\\"),
  };
  auto line = bootstrap_command_line(arguments);
  ASSERT_TRUE(line);
  std::vector<std::u16string> split = win32::split_command_line(*line);
  // The flag comes second, right after the program path, and the process id travels as decimal
  // text. The empty sixth entry survives because it is quoted; as a bare blank it would vanish and
  // shift every later argument by one.
  std::vector<std::u16string> expected = {
      u"C:\\Program Files\\q\\runner.exe",
      u"--quillmere-bootstrap",
      u"\\\\.\\pipe\\Quillmere-bootstrap-00-report",
      u"4242",
      u"C:\\state dir\\\\",
      u"",
      u"say \"hi\" \\\"",
      u"\\\\.\\pipe\\r-request",
      u"\\\\.\\pipe\\r-response",
      u"C:\\work\\",
  };
  EXPECT_EQ(split, expected);
  // Always quoted, also without a blank.
  EXPECT_EQ(line->rfind(u"\"C:\\Program Files\\q\\runner.exe\" \"--quillmere-bootstrap\" ", 0), 0u);

  // Pointers to members let one loop damage each path field in turn while the copy keeps the
  // others valid, so the message has to name exactly the damaged one.
  const std::pair<NativeString BootstrapArguments::*, std::string> unpaired[] = {
      {&BootstrapArguments::runner_path, "runner_path"},
      {&BootstrapArguments::working_directory, "working_directory"},
      {&BootstrapArguments::credential_path, "credential_path"},
  };
  for (const auto& [member, field] : unpaired) {
    BootstrapArguments bad = arguments;
    // 0xD800 is the first half of a surrogate pair with no second half after it, so the path has
    // no UTF-8 form.
    bad.*member = NativeString::from_utf16(u"C:\\w\xD800");
    auto refused = bootstrap_command_line(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "clean bootstrap reported invalid suspended-runner metadata: " + field +
                  " (path is not valid UTF-8)");
  }
}

struct BootstrapFixture : ::testing::Test {
  TestMachine machine;
  std::string owner = owner_sid();
  RunnerPipeNames names = fresh_runner_pipe_names();
  std::u16string report_name = report_pipe_name("fixture");
  // The program to launch is this test executable itself; run() hands over the mode that picks the
  // script it plays.
  NativeString program = NativeString::from_utf16(win32::module_file_name().value_or(u""));
  NativeString work = NativeString(win32::standin::on_test_machine("C:\\work"));

  void SetUp() override { ASSERT_TRUE(win32::create_directory_all(work.to_utf16())); }
  void TearDown() override {
    // TearDown also runs after a failed assertion, so a clock set by one test cannot leak into the
    // next.
    win32::testing::set_test_clock(std::nullopt);
    drop_unclaimed_handles();
    EXPECT_EQ(testing::live_connect_threads(), 0);
  }

  // The report pipe is created before the launch, so it already exists when the bootstrap looks
  // for report_name. The launch takes over the pipe end.
  CleanBootstrapResult<SuspendedRunner> run(std::string_view mode) {
    auto report = create_runner_pipe(report_name, owner, owner, RunnerPipeDirection::Response);
    EXPECT_TRUE(report);
    return launch_clean_bootstrap(program, work, NativeString("C:\\state\\credentials.json.dpapi"),
                                  "00", mode, names, report_name, std::move(*report));
  }

  // The suspended runner the bootstrap reported, if it is still there; the
  // guard ends it after the test.
  std::optional<win32::Handle> reported_runner() {
    std::string text =
        await_text(win32::standin::host_path(machine, "C:\\work\\runner.pid").string());
    if (text.empty()) return std::nullopt;
    // One right for each later use: SYNCHRONIZE for the wait, PROCESS_TERMINATE for the cleanup,
    // and the limited query for the exit code.
    auto process =
        win32::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                           false, std::stoul(text));
    // An open that fails counts as a runner that is gone, which reported_runner_ended() turns into
    // true.
    if (!process) return std::nullopt;
    return std::move(*process);
  }
  // True when the reported runner no longer runs (and ended with 125 when
  // it can still be asked).
  bool reported_runner_ended() {
    auto process = reported_runner();
    if (!process) return true;
    // A wait of 0 ms only looks. A failed wait becomes 99, which differs from WAIT_OBJECT_0 and so
    // counts as still running.
    bool ended = win32::WaitForSingleObject(*process, 0).value_or(99) == WAIT_OBJECT_0;
    // A survivor is ended here so that no suspended process outlasts the test. The answer stays
    // false, because `ended` was taken before.
    if (!ended) (void)win32::TerminateProcess(*process, 1);
    // The code is compared so that a runner which ended by some other way than the expected
    // termination fails the check; an unreadable code becomes 0 and fails too.
    return ended && win32::GetExitCodeProcess(*process).value_or(0) == 125;
  }
};

TEST_F(BootstrapFixture, AValidReportHandsOverTheSuspendedRunner) {
  auto runner = run("report");
  ASSERT_TRUE(runner) << runner.error().display();
  EXPECT_EQ(runner->logon_sid, owner);
  EXPECT_NE(runner->process_id, 0u);
  // The handle and the id arrive as separate values, so they are checked to name the same process.
  EXPECT_EQ(win32::GetProcessId(runner->process).value_or(0), runner->process_id);
  // WAIT_TIMEOUT from a wait of 0 ms means the process exists and has not ended.
  EXPECT_EQ(win32::WaitForSingleObject(runner->process, 0).value_or(99), WAIT_TIMEOUT);
  (void)win32::TerminateProcess(runner->process, 1);
}

TEST_F(BootstrapFixture, ReportsThatAreNoSuspendedRunner) {
  struct Case {
    std::string mode;
    std::string text;
  };
  // The last two cases differ in the Windows code alone: with one the text shows Some(13), without
  // one None.
  const Case cases[] = {
      {"exit-1", "the clean bootstrap exited with code 1 before reporting its suspended runner"},
      {"ready", "clean bootstrap reported an unexpected ready message"},
      {"failed",
       "clean bootstrap rejected runner preparation during "
       "Authentication/BootstrapCredentialDecrypt (Windows error Some(13)): the record did not "
       "decrypt"},
      {"failed-plain",
       "clean bootstrap rejected runner preparation during "
       "Authentication/BootstrapCredentialDecrypt (Windows error None): the record did not "
       "decrypt"},
  };
  for (const Case& c : cases) {
    auto runner = run(c.mode);
    ASSERT_FALSE(runner) << c.mode;
    EXPECT_EQ(runner.error().display(), c.text);
  }
}

TEST_F(BootstrapFixture, AnInvalidReportEndsTheRunnerItNames) {
  struct Case {
    std::string mode;
    std::string text;
    bool runner_ended;
  };
  const Case cases[] = {
      {"report-empty-sid",
       "clean bootstrap reported invalid suspended-runner metadata: logon_sid (must be "
       "non-empty)",
       true},
      {"report-nul-sid",
       "clean bootstrap reported invalid suspended-runner metadata: logon_sid (must not contain "
       "NUL)",
       true},
      // A process id the handle does not name: the handle is left alone.
      {"report-zero-pid",
       "clean bootstrap reported invalid suspended-runner metadata: process_id (must be "
       "non-zero)",
       false},
  };
  for (const Case& c : cases) {
    auto runner = run(c.mode);
    ASSERT_FALSE(runner) << c.mode;
    EXPECT_EQ(runner.error().display(), c.text);
    // For the zero-pid case the expected answer is false, and the call itself then ends the runner
    // that was left alone.
    EXPECT_EQ(reported_runner_ended(), c.runner_ended) << c.mode;
    // The file has to go before the next case, or reported_runner() could read the previous
    // runner's id from it.
    std::filesystem::remove(win32::standin::host_path(machine, "C:\\work\\runner.pid"));
  }
}

// A valid report is not enough: the bootstrap must also exit. If it lingers, the launch fails and
// the runner already handed over is ended as well.
TEST_F(BootstrapFixture, ABootstrapThatLingersAfterAValidReportIsEndedWithItsRunner) {
  auto runner = run("report-linger");
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().display(),
            "clean bootstrap did not exit after transferring the suspended-runner handles");
  EXPECT_TRUE(reported_runner_ended());
}

TEST_F(BootstrapFixture, ASilentBootstrapIsBoundedByTheReportDeadline) {
  // Puts the deadline on the test clock; TearDown takes the clock off again.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  auto runner = run("silent");
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().kind, BootstrapKind::Protocol);
  // Nothing was sent, so the time runs out while the frame's length is being read, and the timeout
  // shows up as a failed length read.
  EXPECT_EQ(runner.error().protocol.kind, RunnerFrameError::Kind::LengthRead);
  EXPECT_EQ(runner.error().protocol.io_error.code, ERROR_TIMEOUT);
}

TEST_F(BootstrapFixture, ABootstrapThatCannotStart) {
  // Changes this test's copy only, since the framework builds a new fixture for each test.
  program = NativeString("C:\\missing\\runner.exe");
  auto runner = run("report");
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().kind, BootstrapKind::ProcessStart);
}

}  // namespace
}  // namespace quillmere::windows::runner
