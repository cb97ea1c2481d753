// The runner session against a scripted runner (this test program started
// again): the handshakes, the standard streams, and every ending of the
// lifecycle with its exit code.
#include "windows/runner/session.h"

#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/pipe.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"
#include "windows/runner/host_testing.h"
#include "windows/runner/pipe_connection.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;
using win32::Handle;
using win32::standin::TestMachine;
using SessionKind = RunnerSessionError::Kind;

// Most tests here follow one path: launch() gives a connected runner, run_runner_session does the
// handshakes, the lifecycle channel delivers one event, and finish_runner_session turns that event
// into an exit code or an error. Sessions are locals of the test body, so they are destroyed
// before TearDown counts the threads, also when an ASSERT returns early.
struct SessionFixture : ::testing::Test {
  TestMachine machine;
  std::string owner = owner_sid();
  std::optional<Handle> runner_process;  // the test's own handle, to read the runner's end

  void SetUp() override { QM_SKIP_IF_WINE_ZERO_JOB_LIMITS(); }
  void TearDown() override {
    // Faults and the test clock live outside the fixture object, so a test that left one set would
    // change the calls of the next test.
    win32::testing::clear_faults();
    win32::testing::set_test_clock(std::nullopt);
    EXPECT_EQ(testing::live_session_threads(), 0);
  }

  // A connected runner double in `mode`, as the launch leaves it.
  RunnerLaunch launch(std::string_view mode) {
    // Names are fresh for each launch, so a test that launches several runners in a row does not
    // meet the pipes of an earlier one.
    RunnerPipeNames names = fresh_runner_pipe_names();
    auto request = create_runner_pipe(names.request, owner, owner, RunnerPipeDirection::Request);
    auto response = create_runner_pipe(names.response, owner, owner, RunnerPipeDirection::Response);
    auto job = create_runner_job();
    EXPECT_TRUE(request) << request.error().display();
    EXPECT_TRUE(response) << response.error().display();
    EXPECT_TRUE(job) << job.error().display();
    // The child is created suspended, so none of its code runs before the guard below has taken
    // over its process and thread handles.
    auto started = start_child(
        {u"session-runner", names.request, names.response, utf8_to_utf16(std::string(mode))},
        CREATE_SUSPENDED);
    EXPECT_TRUE(started);
    // This copy has to be made before hProcess is moved into the guard. An open handle keeps the
    // ended process's exit code readable after the session has closed its own handles.
    runner_process = win32::DuplicateHandle(started->hProcess, 0, false, DUPLICATE_SAME_ACCESS)
                         .value_or(Handle());
    RunnerProcessGuard guard(std::move(started->hProcess), std::move(started->hThread),
                             started->dwProcessId);
    RunnerLaunch out;
    // The job is still owned here; the boundary below takes it by move, so this duplicate must
    // come first. Its value travels in job_handle, which is 0 if the duplication failed.
    auto job_value = duplicate_job_assign_handle(*job, guard.process());
    EXPECT_TRUE(job_value);
    EXPECT_TRUE(wait_runner_pipe_connections(guard, *request, *response));
    auto boundary = duplicate_runner_boundary(std::move(*job), guard.process());
    EXPECT_TRUE(boundary);
    // The guard is destroyed when this function returns, while the runner has to live on for the
    // session. It is marked finished only after the pipes are connected and the boundary has been
    // made.
    guard.mark_finished();
    out.request.emplace(std::move(*request));
    out.response.emplace(std::move(*response));
    out.boundary = std::move(*boundary);
    out.job_handle = job_value.value_or(0);
    return out;
  }

  // The spawn request of a command that is this program in a role.
  static RunnerSpawnRequest command(std::initializer_list<std::u16string> role) {
    // The role words follow the program's own path and the filter argument: {u"exit", u"3"} gives
    // four arguments, the last two being exit and 3.
    RunnerSpawnRequest request;
    request.command = {win32::module_file_name().value_or(u""), kRoleFilter};
    request.command.insert(request.command.end(), role.begin(), role.end());
    request.working_directory = u"C:\\";
    // Two NULs are an empty Unicode environment block: Windows ends the block with an additional
    // NUL, so a single one would not be enough.
    request.environment_block = std::u16string(2, u'\0');
    return request;
  }

  // The command the session reports, opened while it runs.
  static Handle command_of(const RunnerSession& session) {
    // Call this while the command is sure to be running, since Windows may reuse a process id once
    // the process is gone. SYNCHRONIZE is needed for the wait in exit_code_of, the query right for
    // reading the exit code.
    auto process = win32::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, false,
                                      session.command_process_id());
    EXPECT_TRUE(process);
    return process ? std::move(*process) : Handle();
  }
  static std::uint32_t exit_code_of(const Handle& process) {
    // The wait is bounded at ten seconds, so a command that was never ended fails the test instead
    // of hanging it. A failed wait call becomes 99, which also differs from WAIT_OBJECT_0.
    EXPECT_EQ(win32::WaitForSingleObject(process, 10000).value_or(99), WAIT_OBJECT_0);
    return win32::GetExitCodeProcess(process).value_or(0);
  }

  // Works without a session, which the handshake tests need: there run_runner_session returns an
  // error and only the fixture's own handle is left.
  std::uint32_t runner_exit_code() {
    EXPECT_EQ(win32::WaitForSingleObject(*runner_process, 10000).value_or(99), WAIT_OBJECT_0);
    return win32::GetExitCodeProcess(*runner_process).value_or(0);
  }
};

// Two exit codes are kept apart here: the command's 3 is the result of the session, while the
// runner process itself ends with 0.
TEST_F(SessionFixture, ACommandsExitCodeIsTheResultAndConsumesTheSession) {
  auto session = run_runner_session(launch("normal"), command({u"exit", u"3"}), {}, std::nullopt);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_NE((*session)->command_process_id(), 0u);
  auto event = (*session)->lifecycle().receive();
  ASSERT_TRUE(event);
  auto code = finish_runner_session(**session, std::move(*event));
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, 3u);
  EXPECT_EQ(runner_exit_code(), 0u);
  // The session object still exists at this point, so finishing alone must have ended its threads,
  // without help from the destructor.
  EXPECT_EQ(testing::live_session_threads(), 0);
  // Finishing used up the lifecycle, so a later kill has to be refused and not reported as a
  // success.
  auto kill = terminate_runner_session(**session);
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().kind, SessionKind::LifecycleConsumed);
}

// Each mode breaks the exchange at a different point, and the exact text shows which phase noticed
// it. A spawned message is refused in both handshakes, and only the end of the text tells the two
// cases apart. Error 109 is ERROR_BROKEN_PIPE, the result of reading a pipe whose other end is
// closed.
TEST_F(SessionFixture, HandshakeFailuresEndTheRunnerWith125) {
  struct Case {
    std::string mode;
    std::string text;
  };
  const Case cases[] = {
      {"early-128",
       "command runner failed during ResponsePipe before the spawn handshake completed (Windows "
       "error None)"},
      {"spawned-first", "authenticated runner sent spawned during the readiness handshake"},
      {"ready-close",
       "authenticated runner response pipe failed while checking available data: Windows error "
       "109"},
      {"spawned-zero", "authenticated runner sent spawned during the spawn handshake"},
  };
  for (const Case& c : cases) {
    auto session = run_runner_session(launch(c.mode), command({u"sleep"}), {}, std::nullopt);
    ASSERT_FALSE(session) << c.mode;
    EXPECT_EQ(session.error().display(), c.text) << c.mode;
    // Read for every mode, because the call also checks that the runner ends within ten seconds.
    // The code is compared with 125 only for the two modes that send spawned at the wrong time.
    std::uint32_t code = runner_exit_code();
    if (c.mode == "spawned-first" || c.mode == "spawned-zero") {
      EXPECT_EQ(code, 125u) << c.mode;
    }
  }
}

// The command would exit with 0, so the error can only come from the membership check and not from
// the command's own result.
TEST_F(SessionFixture, ACommandOutsideTheJobIsRefused) {
  auto session = run_runner_session(launch("outside"), command({u"exit", u"0"}), {}, std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, SessionKind::Boundary);
  EXPECT_NE(session.error().display().find("is not a member of the parent-owned Job Object"),
            std::string::npos);
}

TEST_F(SessionFixture, ASilentRunnerMeetsTheReadinessDeadline) {
  RunnerLaunch connected = launch("silent");
  // The clock is replaced only after launch() has connected the pipes, so the change acts on the
  // session's handshake and not on the connection wait.
  win32::testing::set_test_clock(win32::kUnixEpochFileTime);
  auto session = run_runner_session(std::move(connected), command({u"sleep"}), {}, std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, SessionKind::ReadinessHandshakeTimeout);
  EXPECT_EQ(runner_exit_code(), 125u);
}

// In both cases the spawn handshake succeeds and the failure shows only in finish_runner_session.
// Each block destroys its session before the next launch, which also replaces runner_process, so
// the last check reads the second runner.
TEST_F(SessionFixture, EndingsOfTheLifecycle) {
  {
    auto session =
        run_runner_session(launch("exit-125-after"), command({u"exit", u"0"}), {}, std::nullopt);
    ASSERT_TRUE(session);
    auto code = finish_runner_session(**session, *(*session)->lifecycle().receive());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().display(),
              "authenticated command runner exited with code 125 after reporting success");
  }
  {
    auto session =
        run_runner_session(launch("failed-after-spawn"), command({u"sleep"}), {}, std::nullopt);
    ASSERT_TRUE(session);
    auto code = finish_runner_session(**session, *(*session)->lifecycle().receive());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().display(),
              "Windows command runner failed during Wait/ProcessWait (Some(6)): the wait failed");
    EXPECT_EQ(runner_exit_code(), 125u);
  }
}

// The first ending wins: once the timeout has been delivered, a kill still returns success but
// changes neither the TimedOut result nor the command's exit code 124.
TEST_F(SessionFixture, ATimeoutEndsTheCommandWith124AndNothingFollows) {
  auto session =
      run_runner_session(launch("normal"), command({u"sleep"}), {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(session);
  // Opened before receive(), because by the time the event arrives the 200 ms have passed and the
  // command may be gone.
  Handle command_process = command_of(**session);
  auto event = (*session)->lifecycle().receive();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<LifecycleEvent::TimedOut>(event->value));
  // A kill after the timeout records no exit code 1.
  ASSERT_TRUE(terminate_runner_session(**session));
  auto code = finish_runner_session(**session, std::move(*event));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, SessionKind::TimedOut);
  EXPECT_EQ(exit_code_of(command_process), 124u);
  std::optional<LifecycleEvent> second;
  // The channel may be empty or closed here; the one outcome ruled out is a second message.
  EXPECT_NE((*session)->lifecycle().try_receive(second), LifecycleChannel::Poll::Message);
}

// The reverse order of the timeout test: the kill comes before the event is received. The event's
// kind is left unchecked on purpose of the rule, since the result must be 1 for whichever one
// arrives.
TEST_F(SessionFixture, AKillIsTheResultWhateverTheDispatcherDeliversAfter) {
  auto session = run_runner_session(launch("normal"), command({u"sleep"}), {}, std::nullopt);
  ASSERT_TRUE(session);
  Handle command_process = command_of(**session);
  ASSERT_TRUE(terminate_runner_session(**session));
  auto event = (*session)->lifecycle().receive();
  ASSERT_TRUE(event);
  auto code = finish_runner_session(**session, std::move(*event));
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, 1u);
  EXPECT_EQ(exit_code_of(command_process), 1u);
}

// The 600 second limit is far beyond the ten second wait, so only the destructor can have ended
// the command. It must also stop the session's threads before it returns, since they are counted
// without a further wait.
TEST_F(SessionFixture, DroppingAnUnfinishedSessionEndsItWith125) {
  auto session =
      run_runner_session(launch("normal"), command({u"sleep"}), {}, std::chrono::seconds(600));
  ASSERT_TRUE(session);
  Handle command_process = command_of(**session);
  session->reset();
  EXPECT_EQ(exit_code_of(command_process), 125u);
  EXPECT_EQ(testing::live_session_threads(), 0);
}

TEST_F(SessionFixture, FinishingAfterAFailedTimeoutTerminationDoesNotWaitForTheDispatcher) {
  auto session =
      run_runner_session(launch("normal"), command({u"sleep"}), {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(session);
  Handle command_process = command_of(**session);
  // The watchdog's termination fails for the job and for the runner: the
  // runner lives on and the dispatcher stays in its read.
  win32::testing::fail_call("TerminateJobObject", 1, ERROR_ACCESS_DENIED);
  // Both faults have to be in place before the 300 ms run out, or the watchdog's calls would go
  // through.
  win32::testing::fail_call("TerminateProcess", 1, ERROR_ACCESS_DENIED);
  auto event = (*session)->lifecycle().receive();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<LifecycleEvent::TimedOut>(event->value));
  // The result is the error of the job termination, code 5 being ERROR_ACCESS_DENIED, and not a
  // plain TimedOut.
  auto code = finish_runner_session(**session, std::move(*event));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().display(),
            "failed to terminate the complete Windows Job Object: Windows error 5");
  EXPECT_EQ(testing::live_session_threads(), 0);
  // The command still ends, with 125 as for a dropped session and not with the watchdog's 124.
  EXPECT_EQ(exit_code_of(command_process), 125u);
}

// A sleeping child stands for the runner, because only its handle table is needed to receive the
// duplicates. This test has no fixture, so it clears each fault itself, before the ASSERT that
// could return early.
TEST(StandardStreams, EachModeGivesTheRunnerItsEndAndTheHostOnlyPipeEnds) {
  QM_SKIP_IF_WINE_ZERO_JOB_LIMITS();
  TestMachine machine;
  ChildGuard runner(start_child({u"sleep"}));
  ASSERT_TRUE(runner.started());
  auto job = create_runner_job();
  ASSERT_TRUE(job);
  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  using policy::StdioMode;
  auto piped =
      prepare_standard_streams(StdioMode::Pipe, StdioMode::Null, StdioMode::Pipe, **boundary);
  ASSERT_TRUE(piped) << piped.error().display();
  EXPECT_TRUE(piped->stdin_parent && !piped->stdout_parent && piped->stderr_parent);
  EXPECT_NE(piped->runner_handles.stdin_handle, 0u);
  EXPECT_NE(piped->runner_handles.stdout_handle, 0u);
  EXPECT_NE(piped->runner_handles.stderr_handle, 0u);
  // The host writes stdin; its end of stderr reads.
  std::uint8_t byte = 'x';
  // The write succeeds only while a read end is open. The host's copy closed when
  // prepare_standard_streams returned, so the duplicate in the runner is what keeps the pipe
  // alive.
  EXPECT_TRUE(win32::WriteFile(*piped->stdin_parent, std::span(&byte, 1)));
  // Peeking needs a read end, and 0 means an open but empty pipe; a broken one would give an error
  // and so 99.
  EXPECT_EQ(win32::PeekNamedPipe(*piped->stderr_parent).value_or(99), 0u);

  // The number picks the call that fails. Handles are duplicated in the order stdin, stdout,
  // stderr, so the third call is the one for stderr.
  win32::testing::fail_call("DuplicateHandle", 3, ERROR_ACCESS_DENIED);
  auto failed =
      prepare_standard_streams(StdioMode::Pipe, StdioMode::Pipe, StdioMode::Pipe, **boundary);
  win32::testing::clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "failed to duplicate child stderr into the authenticated runner: Windows error 5");
  win32::testing::fail_call("CreateFileW", 1, ERROR_ACCESS_DENIED);
  auto no_null =
      prepare_standard_streams(StdioMode::Null, StdioMode::Null, StdioMode::Null, **boundary);
  win32::testing::clear_faults();
  ASSERT_FALSE(no_null);
  EXPECT_EQ(no_null.error().debug(), "NullOpen { stream: \"stdin\", code: 5 }");
  // Inherit asks for one standard handle per stream in the same order, so the second query is the
  // one for stdout.
  win32::testing::fail_call("GetStdHandle", 2, ERROR_INVALID_HANDLE);
  auto no_stdout = prepare_standard_streams(StdioMode::Inherit, StdioMode::Inherit,
                                            StdioMode::Inherit, **boundary);
  win32::testing::clear_faults();
  ASSERT_FALSE(no_stdout);
  EXPECT_EQ(no_stdout.error().display(),
            "failed to query the parent process stdout handle: Windows error 6");
}

}  // namespace
}  // namespace quillmere::windows::runner
