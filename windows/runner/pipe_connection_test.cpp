// Both runner pipes connected by the resumed runner, the runner's fate when
// a connection fails, and the protected descriptors of its process and
// thread.
#include "windows/runner/pipe_connection.h"

#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"
#include "windows/runner/host_testing.h"
#include "windows/runner/protected_object.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;
using win32::standin::TestMachine;
using Kind = RunnerLaunchError::Kind;

TEST(RunnerExitClassification, ReservedCategoriesAndOtherCodes) {
  // In the packed rows the low 16 bits hold the Windows error and the byte above them the
  // category: 0xCF000000 + 127 * 65536 + 5 is 0xCF7F0005, read as RequestPipe with error 5. The
  // small reserved codes, such as 125, carry no error and show None.
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  // The unexpected rows probe the edges: 124 and 130 lie just outside the reserved codes,
  // 0xCF820005 (3481403397) packs category 130, and 0xCE7F0005 has a valid category and error
  // under a different top byte.
  const Case cases[] = {
      {125,
       "command runner failed during Arguments before Request pipe connection (Windows "
       "error None)"},
      {126,
       "command runner failed during InstalledIdentity before Request pipe connection "
       "(Windows error None)"},
      {129,
       "command runner failed during TransportAuthentication before Request pipe "
       "connection (Windows error None)"},
      {0xCF000000u + 127u * 65536u + 5u,
       "command runner failed during RequestPipe before Request pipe connection (Windows "
       "error Some(5))"},
      {0xCF000000u + 128u * 65536u + 0xFFFFu,
       "command runner failed during ResponsePipe before Request pipe connection (Windows "
       "error Some(65535))"},
      {0xCF000000u + 130u * 65536u + 5u,
       "command runner exited with unexpected code 3481403397 before Request pipe connection"},
      {0xCE7F0005u,
       "command runner exited with unexpected code 3464429573 before Request pipe connection"},
      {124, "command runner exited with unexpected code 124 before Request pipe connection"},
      {130, "command runner exited with unexpected code 130 before Request pipe connection"},
      {1, "command runner exited with unexpected code 1 before Request pipe connection"},
      {0, "command runner exited with unexpected code 0 before Request pipe connection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_runner_exit(RunnerPipeDirection::Request, c.code).display(), c.text)
        << c.code;
  }
  // Direction and stage are independent: the direction comes from the argument, the stage from the
  // code, so a Response failure can carry the RequestPipe stage.
  RunnerLaunchError packed = classify_runner_exit(RunnerPipeDirection::Response, 0xCF7F0005u);
  EXPECT_EQ(packed.debug(),
            "RunnerBootstrapFailure { direction: Response, stage: RequestPipe, native_code: "
            "Some(5) }");
}

TEST(RunnerExitStatus, APipeFailureIsExplainedByTheRunnersFate) {
  TestMachine machine;
  // A hand-made error is enough here, because runner_exit_status takes the outcome as a value and
  // never touches a pipe.
  RunnerPipeResult<void> timed_out =
      Err(RunnerPipeError::of(RunnerPipeError::Kind::ConnectTimeout, RunnerPipeDirection::Request));
  ChildGuard running(start_child({u"sleep"}));
  ASSERT_TRUE(running.started());
  // A successful outcome returns before the process is looked at, so a runner that is still
  // running does not matter.
  EXPECT_TRUE(runner_exit_status(running->hProcess, RunnerPipeResult<void>{},
                                 RunnerPipeDirection::Request));
  auto still = runner_exit_status(running->hProcess, timed_out, RunnerPipeDirection::Request);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().display(), "timed out waiting for the Request runner pipe");

  ChildGuard ended(start_child({u"exit", text16(0xCF000000u + 127u * 65536u + 5u)}));
  ASSERT_TRUE(ended.started());
  // Waits for the real end of the child first, as runner_exit_status only polls and would
  // otherwise still see it running. The fallback 99 makes a failed wait fail this assertion too,
  // as it differs from WAIT_OBJECT_0.
  ASSERT_EQ(win32::WaitForSingleObject(ended->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
  // The same timeout as above now gives way to the exit code: 127 in the category byte becomes the
  // RequestPipe stage and the low word becomes native code 5.
  auto exited = runner_exit_status(ended->hProcess, timed_out, RunnerPipeDirection::Request);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind, Kind::RunnerBootstrapFailure);
  EXPECT_EQ(exited.error().stage, RunnerExitCategory::RequestPipe);
  EXPECT_EQ(exited.error().native_code, 5u);

  // The child has ended, so the poll succeeds and the call reaches GetExitCodeProcess, where the
  // injected ERROR_ACCESS_DENIED (5) surfaces. The expected text says Response although the pipe
  // error was made for Request, which shows that the direction argument is the one used.
  win32::testing::fail_call("GetExitCodeProcess", 1, ERROR_ACCESS_DENIED);
  auto unread = runner_exit_status(ended->hProcess, timed_out, RunnerPipeDirection::Response);
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // fault armed.
  win32::testing::clear_faults();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().display(),
            "failed to read command-runner exit code before Response pipe connection: Windows "
            "error 5");
}

// Gives each test a fresh pair of pipes with launch-unique names. The machine is declared first,
// so it outlives the pipes, and the pipes are optional because RunnerPipe has no default
// constructor.
struct ConnectFixture : ::testing::Test {
  TestMachine machine;
  std::string owner = owner_sid();
  RunnerPipeNames names = fresh_runner_pipe_names();
  std::optional<RunnerPipe> request, response;

  void SetUp() override {
    auto made_request =
        create_runner_pipe(names.request, owner, owner, RunnerPipeDirection::Request);
    auto made_response =
        create_runner_pipe(names.response, owner, owner, RunnerPipeDirection::Response);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
    // both pipes without checking them.
    ASSERT_TRUE(made_request && made_response);
    request.emplace(std::move(*made_request));
    response.emplace(std::move(*made_response));
  }
  // Runs even when a test stops early at an ASSERT, so an overridden clock does not leak into the
  // next test.
  void TearDown() override { win32::testing::set_test_clock(std::nullopt); }
};

TEST_F(ConnectFixture, TheResumedRunnerConnectsBothPipes) {
  // Starts suspended, because connect_runner_pipes resumes the child itself once both accepts are
  // ready. The child opens the request pipe for reading and the response pipe for writing, the
  // opposite of the server's ends.
  auto started =
      start_child({u"connect", names.request, u"r", names.response, u"w"}, CREATE_SUSPENDED);
  ASSERT_TRUE(started);
  // The launch's guard ends the runner (125) at the end of the test.
  win32::DWORD pid = started->dwProcessId;
  RunnerProcessGuard runner(std::move(started->hProcess), std::move(started->hThread), pid);
  auto connected = wait_runner_pipe_connections(runner, *request, *response);
  EXPECT_TRUE(connected) << connected.error().display();
}

TEST_F(ConnectFixture, ARunnerThatNeverConnectsLeavesThePipeErrorOfTheRequestPipe) {
  // The accept deadline is measured on the layer's clock, which is overridden here until TearDown.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  auto started = start_child({u"sleep"}, CREATE_SUSPENDED);
  ASSERT_TRUE(started);
  RunnerProcessGuard runner(std::move(started->hProcess), std::move(started->hThread),
                            started->dwProcessId);
  // The child is resumed but opens neither pipe, so both accepts time out. It is still running
  // when polled, which leaves the pipe error as it is, and the request pipe's is the one returned
  // because it is checked first.
  auto connected = wait_runner_pipe_connections(runner, *request, *response);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, Kind::Pipe);
  EXPECT_EQ(connected.error().display(), "timed out waiting for the Request runner pipe");
  EXPECT_EQ(testing::live_connect_threads(), 0);
}

TEST_F(ConnectFixture, AFailedResumeStillWaitsForBothWorkers) {
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  auto started = start_child({u"sleep"}, CREATE_SUSPENDED);
  ASSERT_TRUE(started);
  RunnerProcessGuard runner(std::move(started->hProcess), std::move(started->hThread),
                            started->dwProcessId);
  // By the time ResumeThread is called both workers have signalled readiness, so this failure
  // leaves two accepts pending on a runner that cannot connect. The early return has to join them,
  // and the resume error must win over their timeouts.
  win32::testing::fail_call("ResumeThread", 1, ERROR_ACCESS_DENIED);
  auto connected = wait_runner_pipe_connections(runner, *request, *response);
  win32::testing::clear_faults();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().display(),
            "failed to resume the hardened command runner: Windows error 5");
  // Zero shows that the connect threads below the workers have ended as well, not just the
  // workers.
  EXPECT_EQ(testing::live_connect_threads(), 0);
}

// Whether the process's DACL reads back with its protection flag.
bool process_dacl_reads_back_protected(const win32::Handle& process) {
  auto descriptor =
      win32::GetSecurityInfo(process, win32::SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION);
  // A failed read counts as unprotected, the same answer as a missing flag.
  if (!descriptor) return false;
  auto text = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      *descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION);
  // Only the DACL is converted, so the text begins with "D:", and the P after it is the protection
  // flag.
  return text && text->starts_with(u"D:P");
}

TEST(ProtectRunnerObject, ProcessAndThreadReadBackAsTheOwnersOnly) {
  TestMachine machine;
  std::string owner = owner_sid();
  ChildGuard runner(start_child({u"sleep"}, CREATE_SUSPENDED));
  ASSERT_TRUE(runner.started());
  auto process = protect_runner_object(runner->hProcess, owner, kRunnerProcessLabel);
  // Skips only when protection failed, the host is Wine and the flag is really missing; any other
  // failure still reaches the assertion below.
  if (!process && quillmere::testing::running_under_wine() &&
      !process_dacl_reads_back_protected(runner->hProcess)) {
    GTEST_SKIP() << "Wine keeps no protection flag on a process's DACL: it reads back "
                    "unprotected, so the owner-only descriptor never reads back as set";
  }
  ASSERT_TRUE(process) << process.error().display();
  ASSERT_TRUE(protect_runner_object(runner->hThread, owner, kRunnerThreadLabel));
  // What the object kept differs from what was written.
  win32::testing::omit_entry_in_next_kernel_write(2);
  // The thread was protected successfully just above, so the entry dropped from this second write
  // is what makes the comparison fail. Success of the write call alone is therefore not enough.
  auto omitted = protect_runner_object(runner->hThread, owner, kRunnerThreadLabel);
  ASSERT_FALSE(omitted);
  EXPECT_EQ(omitted.error().display(),
            "protected runner primary thread descriptor differs after Windows read-back");

  struct Fault {
    const char* call;
    std::string text;
  };
  // One row for each Windows call that protect_runner_object depends on. Every row injects error
  // 5, so the wording alone tells which step failed: apply, read back, parse or inspect.
  const Fault faults[] = {
      {"SetSecurityInfo",
       "failed to apply the protected runner process descriptor: Windows error 5"},
      {"GetSecurityInfo",
       "failed to read back the protected runner process descriptor: Windows error 5"},
      {"ConvertStringSecurityDescriptorToSecurityDescriptorW",
       "failed to parse the protected runner process descriptor: Windows error 5"},
      {"ConvertSecurityDescriptorToStringSecurityDescriptorW",
       "failed to inspect the protected runner process descriptor: Windows error 5"},
  };
  // The process was already protected once without error, so each failure here comes from the call
  // named in the row.
  for (const Fault& f : faults) {
    win32::testing::fail_call(f.call, 1, ERROR_ACCESS_DENIED);
    auto failed = protect_runner_object(runner->hProcess, owner, kRunnerProcessLabel);
    win32::testing::clear_faults();
    ASSERT_FALSE(failed) << f.call;
    EXPECT_EQ(failed.error().display(), f.text);
  }
}

}  // namespace
}  // namespace quillmere::windows::runner
