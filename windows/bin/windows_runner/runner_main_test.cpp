/*
 * Tests the endings that can't rely on a delivered frame: the packed exit codes, the
 * standard-error lines written when the response pipe refuses a write, and the account-mismatch
 * record. A table drives the exit codes, and a fixture with injected WriteFile failures drives the
 * fallback lines. The expected texts are spelled out in full, so a change in wording fails here.
 */
#include "windows/bin/windows_runner/runner_main.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "win32/fault.h"
#include "win32/pipe.h"
#include "win32/testing/test_machine.h"
#include "windows/runner/protocol.h"

namespace quillmere::windows::runner_program {
namespace {

using Kind = RunnerAuthenticationError::Kind;

TEST(UnreportedExitCode, CarriesTheCategoryAndASmallWindowsCode) {
  struct Case {
    RunnerAuthenticationError error;
    std::uint32_t exit_code;
  };
  // The rows cover both pipe directions, both sides of the 16-bit limit (0xFFFF is packed, 0x10000
  // is not) and kinds that carry no Windows code, which give their category alone.
  const Case cases[] = {
      {RunnerAuthenticationError::pipe(Kind::PipeOpenFailed, PipeDirection::Read, 2),
       0xCF000000u + 127u * 65536u + 2u},
      {RunnerAuthenticationError::pipe(Kind::PipeOpenFailed, PipeDirection::Write, 231),
       0xCF000000u + 128u * 65536u + 231u},
      {RunnerAuthenticationError::pipe(Kind::PipeOpenFailed, PipeDirection::Write, 0x10000), 128},
      {RunnerAuthenticationError::pipe(Kind::PipeServerPidQuery, PipeDirection::Write, 0xFFFF),
       0xCF000000u + 129u * 65536u + 0xFFFFu},
      {RunnerAuthenticationError::with_code(Kind::ParentTokenUnreadable, 5),
       0xCF000000u + 129u * 65536u + 5u},
      {RunnerAuthenticationError::with_code(Kind::TokenUserFormatFailed, 0x80070005u), 129},
      {RunnerAuthenticationError::of(Kind::PipeOutsideNamespace), 125},
      {RunnerAuthenticationError::of(Kind::ManifestNotAdjacent), 126},
      {RunnerAuthenticationError::of(Kind::PipeServerPidZero), 129},
      {RunnerAuthenticationError::of(Kind::NotSandboxAccount), 129},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unreported_exit_code(c.error), c.exit_code) << c.error.variant_name();
  }
}

// A response pipe whose reader has gone: every write fails as it would
// then.
class LostParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An inbound pipe lets the client end only write, which matches the response pipe's direction.
    auto server = win32::CreateNamedPipeW(name_, PIPE_ACCESS_INBOUND, 0, 1, 0, 0, 0, nullptr);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    auto client = open_runner_pipe(NativeString::from_utf16(name_), PipeDirection::Write);
    ASSERT_TRUE(client);
    response_ = std::move(*client);
    // The server end stays open, so the loss comes from these faults alone. There are two because
    // the test makes two reports.
    win32::testing::fail_call("WriteFile", 1, ERROR_NO_DATA, /*times=*/2);
  }
  // Clears the faults so that none is left for a later test.
  void TearDown() override { win32::testing::clear_faults(); }

  // Declared first, so it is destroyed after the pipe handles.
  win32::standin::TestMachine machine_;
  std::u16string name_ = u"\\\\.\\pipe\\Quillmere-runner-response-lost";
  win32::Handle server_, response_;
  std::string lines_;
  // Kept as a member because the sink type is only a reference to a callable, which must outlive
  // each call.
  std::function<void(std::string_view)> sink_ = [this](std::string_view line) { lines_ += line; };
};

TEST_F(LostParentTest, UnwritableReportsFallBackToStandardError) {
  RunnerAuthenticationError error = RunnerAuthenticationError::of(Kind::NotSandboxAccount);
  std::string frame_error =
      runner::RunnerFrameError::write(runner::RunnerIoError::os(ERROR_NO_DATA)).display();
  // The category 129 comes back, not 125, because the frame was not delivered.
  EXPECT_EQ(report_authentication_failure(response_, error, sink_), 129u);
  EXPECT_EQ(lines_,
            "quillmere-windows-command-runner.exe: failed to report bootstrap failure "
            "command runner is not executing as a provisioned sandbox account: " +
                frame_error + "\n");

  // Without this the second comparison would also see the first report's line.
  lines_.clear();
  report_spawn_failure(
      response_,
      runner::WindowsRunnerFailure{runner::RunnerStage::Token,
                                   runner::RunnerFailureCode::RestrictedTokenCreate, 87, "no"},
      sink_);
  EXPECT_EQ(lines_,
            "quillmere-windows-command-runner.exe: failed to report "
            "Token/RestrictedTokenCreate (Some(87)): no: " +
                frame_error + "\n");
}

// The mismatch is found by comparing accounts, with no Windows call behind it, so the native code
// must stay empty.
TEST(AccountMismatchFailure, IsARequestFailureWithoutNativeCode) {
  runner::WindowsRunnerFailure failure = account_mismatch_failure();
  EXPECT_EQ(failure.stage, runner::RunnerStage::Request);
  EXPECT_EQ(failure.code, runner::RunnerFailureCode::RequestedAccountMismatch);
  EXPECT_EQ(failure.native_code, std::nullopt);
  EXPECT_EQ(failure.detail, "spawn request selected a different provisioned account");
}

}  // namespace
}  // namespace quillmere::windows::runner_program
