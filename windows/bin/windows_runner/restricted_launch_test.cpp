#include "windows/bin/windows_runner/restricted_launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/desktop.h"
#include "win32/job.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/testing/test_machine.h"
#include "windows/bin/windows_runner/restricted_token_testing.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::runner_program {
namespace {

using SpawnKind = RunnerSpawnError::Kind;

TEST(RestrictedCommandLine, TheInterpreterAndBatchProgramsHaveTheirOwnRules) {
  struct Case {
    std::vector<std::u16string> command;
    std::u16string line;
  };
  const Case cases[] = {
      // The host asking for the interpreter: element 0 is left out.
      {{u"C:\\Windows\\System32\\CMD.EXE", u"/c", u"echo hi"}, u"/c \"echo hi\""},
      {{u"C:/Windows/System32/Cmd.Exe", u"/c", u"a&b"}, u"/c a&b"},
      {{u"cmd.exe"}, u""},
      {{u"C:\\x\\cmd.exe.bak", u"/c"}, u"C:\\x\\cmd.exe.bak /c"},
      {{u"C:\\x\\mycmd.exe", u"/c"}, u"C:\\x\\mycmd.exe /c"},
      {{u"C:\\p q\\prog.exe", u"", u"a b\\", u"x\\\"y"},
       u"\"C:\\p q\\prog.exe\" \"\" \"a b\\\\\" \"x\\\\\\\"y\""},
      // Batch programs: whatever the interpreter reads as syntax is quoted.
      {{u"C:\\s\\run.BAT", u"plain", u"a&b", u"x y", u"(z)", u"k=v;w,", u"", u"a|b<c>d^e"},
       u"C:\\s\\run.BAT plain \"a&b\" \"x y\" \"(z)\" \"k=v;w,\" \"\" \"a|b<c>d^e\""},
      {{u"C:\\my scripts\\go.Cmd", u"tab\there"}, u"\"C:\\my scripts\\go.Cmd\" \"tab\there\""},
  };
  for (const Case& c : cases) {
    auto line = restricted_command_line(c.command);
    ASSERT_TRUE(line) << line.error().display();
    EXPECT_EQ(*line, c.line);
  }
  // What the C runtime splits back is what was asked for.
  const std::vector<std::u16string> plain = {u"C:\\p q\\prog.exe", u"", u"a b\\", u"x\\\"y"};
  EXPECT_EQ(win32::split_command_line(*restricted_command_line(plain)), plain);
}

// Mended: a batch program's arguments reach the command interpreter, and
// these characters act there even inside double quotes.
TEST(RestrictedCommandLine, BatchArgumentsThatCannotBeMadeSafeAreRefused) {
  struct Case {
    std::vector<std::u16string> command;
    std::uint32_t index;
  };
  const Case cases[] = {
      {{u"C:\\s\\run.cmd", u"100%"}, 1},   {{u"C:\\s\\run.bat", u"ok", u"say \"hi\" & calc"}, 2},
      {{u"C:\\s\\run.bat", u"a\r\nb"}, 1}, {{u"C:\\s\\run.bat", u"a\nb"}, 1},
      {{u"C:\\s\\%PATH%.bat"}, 0},
  };
  for (const Case& c : cases) {
    auto line = restricted_command_line(c.command);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, SpawnKind::BatchArgumentUnsafe);
    EXPECT_EQ(
        line.error().failure(),
        (runner::WindowsRunnerFailure{
            runner::RunnerStage::Request, runner::RunnerFailureCode::RequestField, std::nullopt,
            "spawn request argument " + std::to_string(c.index) +
                " of a batch program holds a double quote, percent sign or "
                "line break that the command interpreter would read as "
                "syntax"}));
  }
  // Not a batch program: the C-runtime rule alone, as for any program.
  EXPECT_TRUE(restricted_command_line(std::vector<std::u16string>{u"C:\\s\\run.exe", u"100%"}));
  EXPECT_TRUE(restricted_command_line(std::vector<std::u16string>{u"C:\\s\\run.bat.exe", u"%"}));
}

// Windows opens run.bat for each of these names and runs it through the
// interpreter, so each gets the batch rule; a name that only contains
// ".bat" does not.
TEST(RestrictedCommandLine, ABatchProgramUnderAnotherSpellingKeepsTheBatchRule) {
  const std::u16string batch_names[] = {u"C:\\s\\run.bat.",         u"C:\\s\\run.bat ",
                                        u"C:\\s\\run.bat::$DATA",   u"C:\\s\\RUN.CMD. .",
                                        u"C:\\s\\run.bat::$data. ", u"C:\\s\\cmd.exe.\\x.Bat."};
  for (const std::u16string& name : batch_names) {
    SCOPED_TRACE(utf16_to_utf8_lossy(name));
    auto line = restricted_command_line(std::vector<std::u16string>{name, u"a&calc"});
    ASSERT_TRUE(line) << line.error().display();
    EXPECT_TRUE(line->ends_with(u" \"a&calc\"")) << utf16_to_utf8_lossy(*line);
    auto refused = restricted_command_line(std::vector<std::u16string>{name, u"100%"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SpawnKind::BatchArgumentUnsafe);
  }
  for (const char16_t* name : {u"C:\\s\\run.bat.exe", u"C:\\s\\run.bat:x", u"C:\\s\\.."}) {
    SCOPED_TRACE(utf16_to_utf8_lossy(name));
    auto line = restricted_command_line(std::vector<std::u16string>{name, u"a&calc"});
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(u" a&calc"));
  }
  // The interpreter too is the file Windows opens.
  EXPECT_EQ(*restricted_command_line(std::vector<std::u16string>{u"C:\\w\\CMD.exe. ", u"a&b"}),
            u"a&b");
}

// Launches under a token restricted from this process's own, with the
// handles placed here as the parent places them.
class RestrictedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_WITHOUT_RESTRICTING_SIDS();
    auto user = current_user_sid();
    ASSERT_TRUE(user);
    auto token = build_restricted_token(capabilities_, true, std::nullopt, *user, *user);
    ASSERT_TRUE(token) << token.error().display();
    token_ = std::move(*token);
    auto job = win32::CreateJobObjectW(nullptr, std::nullopt);
    ASSERT_TRUE(job);
    job_ = std::move(*job);
    auto pipe = win32::CreatePipe(nullptr, 0);
    ASSERT_TRUE(pipe);
    output_ = std::move(*pipe);
  }
  // A value of this process's table that the launch takes over, as the
  // parent's duplicates are.
  static runner::RunnerHandleValue placed(const win32::Handle& handle, bool inherit = true) {
    auto value =
        win32::DuplicateHandle(win32::GetCurrentProcess(), handle, win32::GetCurrentProcess(), 0,
                               inherit, DUPLICATE_SAME_ACCESS);
    EXPECT_TRUE(value);
    return value.value_or(0);
  }
  runner::RunnerSpawnRequest request(std::vector<std::u16string> command) {
    runner::RunnerSpawnRequest r;
    r.command = std::move(command);
    r.working_directory = u"Z:\\tmp";
    r.environment_block = std::u16string(u"A=1\0\0", 5);
    r.capability_sids = capabilities_;
    r.strict_local_ipc = true;
    r.standard_handles = {placed(output_.read), placed(output_.write), placed(output_.write)};
    r.job_handle = placed(job_);
    return r;
  }
  std::string launch_error(runner::RunnerSpawnRequest r) {
    ParentSuppliedHandles held;
    auto child = launch_restricted_process(token_, std::move(r), held);
    if (child) return "launched";
    return std::string(child.error().variant_name()) + ": " + child.error().display();
  }

  win32::standin::TestMachine machine_;
  std::vector<std::string> capabilities_ = {"S-1-5-21-7-7-7-4001"};
  RestrictedToken token_;
  win32::Handle job_;
  win32::PipeEnds output_;
};

TEST_F(RestrictedLaunchTest, TheCommandRunsInTheJobAndItsCodeIsRead) {
  // A runner in a service's session: its window station is not WinSta0.
  const std::string station = testing::service_window_station();
  ParentSuppliedHandles held;
  auto child = launch_restricted_process(
      token_, request({u"Z:\\bin\\sh", u"-c", u"echo started; exit 3"}), held);
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_FALSE(held.job_handle.valid());  // the launch closed what it handed on
  EXPECT_FALSE(held.stdout_handle.valid());
  EXPECT_TRUE(win32::IsProcessInJob(child->process(), job_).value_or(false));
  EXPECT_TRUE(utf16_to_utf8_lossy(child->desktop().path()).starts_with(station + "\\Quillmere-"));
  // The command is pointed at the desktop that was made, and it exists.
  if (auto windows = win32::testing::started_windows(child->process_id())) {
    EXPECT_EQ(windows->desktop, child->desktop().path());
    EXPECT_TRUE(windows->desktop_exists);
    EXPECT_FALSE(windows->own_console);
  }
  auto code = wait_for_child(*child);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, 3u);
  EXPECT_TRUE(child->reaped());
  output_.write.reset();
  std::uint8_t buffer[64];
  auto read = win32::ReadFile(output_.read, buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *read), "started\n");
}

TEST_F(RestrictedLaunchTest, AnUnreapedCommandEndsWithItsRecord) {
  win32::Handle process;
  {
    ParentSuppliedHandles held;
    auto child = launch_restricted_process(token_, request({u"Z:\\bin\\sleep", u"60"}), held);
    ASSERT_TRUE(child) << child.error().display();
    auto own = win32::DuplicateHandle(child->process(), 0, false, DUPLICATE_SAME_ACCESS);
    ASSERT_TRUE(own);
    process = std::move(*own);
  }
  EXPECT_EQ(win32::WaitForSingleObject(process, 10000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(win32::GetExitCodeProcess(process).value_or(0), 125u);
}

TEST_F(RestrictedLaunchTest, TheRequestIsCheckedBeforeAnythingIsMade) {
  struct Case {
    std::string name;
    std::function<void(runner::RunnerSpawnRequest&)> change;
    std::string outcome;
  };
  const Case cases[] = {
      {"no command", [](runner::RunnerSpawnRequest& r) { r.command.clear(); },
       "MissingCommand: spawn request has no command"},
      {"empty program", [](runner::RunnerSpawnRequest& r) { r.command = {u"", u"x"}; },
       "MissingCommand: spawn request has no command"},
      {"NUL in an argument",
       [](runner::RunnerSpawnRequest& r) { r.command.push_back(std::u16string(u"a\0b", 3)); },
       "EmbeddedNul: spawn request command contains an embedded NUL"},
      {"no directory", [](runner::RunnerSpawnRequest& r) { r.working_directory.clear(); },
       "EmptyWorkingDirectory: spawn request working directory is empty"},
      {"NUL in the directory",
       [](runner::RunnerSpawnRequest& r) { r.working_directory = std::u16string(u"Z:\\\0", 4); },
       "EmbeddedNul: spawn request working directory contains an embedded NUL"},
      {"one-unit block",
       [](runner::RunnerSpawnRequest& r) { r.environment_block = std::u16string(u"\0", 1); },
       "EnvironmentBlockUnterminated: spawn request environment block is not double-NUL "
       "terminated"},
      {"single NUL at the end",
       [](runner::RunnerSpawnRequest& r) { r.environment_block = std::u16string(u"A=1\0", 4); },
       "EnvironmentBlockUnterminated: spawn request environment block is not double-NUL "
       "terminated"},
      {"two NULs alone",
       [](runner::RunnerSpawnRequest& r) { r.environment_block = std::u16string(u"\0\0", 2); },
       "launched"},
  };
  for (const Case& c : cases) {
    runner::RunnerSpawnRequest r = request({u"Z:\\bin\\true"});
    c.change(r);
    EXPECT_EQ(launch_error(std::move(r)), c.outcome) << c.name;
  }
}

TEST_F(RestrictedLaunchTest, TheParentsHandlesAreCheckedInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(runner::RunnerSpawnRequest&)> change;
    std::string outcome;
  };
  const Case cases[] = {
      {"job 0", [](runner::RunnerSpawnRequest& r) { r.job_handle = 0; },
       "InvalidJobHandle: parent-supplied Job Object handle is invalid"},
      {"job -1",
       [](runner::RunnerSpawnRequest& r) { r.job_handle = ~runner::RunnerHandleValue{0}; },
       "InvalidJobHandle: parent-supplied Job Object handle is invalid"},
      {"stdin 0", [](runner::RunnerSpawnRequest& r) { r.standard_handles.stdin_handle = 0; },
       "InvalidStandardHandle: parent-supplied stdin handle is null or invalid"},
      {"stderr -1",
       [](runner::RunnerSpawnRequest& r) {
         r.standard_handles.stderr_handle = ~runner::RunnerHandleValue{0};
       },
       "InvalidStandardHandle: parent-supplied stderr handle is null or invalid"},
      {"stdin is stdout",
       [](runner::RunnerSpawnRequest& r) {
         r.standard_handles.stdout_handle = r.standard_handles.stdin_handle;
       },
       "DuplicateStandardHandle: parent supplied the same runner handle for stdin and stdout"},
      {"stdin is stderr",
       [](runner::RunnerSpawnRequest& r) {
         r.standard_handles.stderr_handle = r.standard_handles.stdin_handle;
       },
       "DuplicateStandardHandle: parent supplied the same runner handle for stdin and stderr"},
      {"stdout aliases the job",
       [](runner::RunnerSpawnRequest& r) { r.standard_handles.stdout_handle = r.job_handle; },
       "HandleAliasesJob: parent-supplied stdout handle aliases the Job Object handle"},
      {"no such handle",
       [](runner::RunnerSpawnRequest& r) { r.standard_handles.stdin_handle = 0x7ff0; },
       "HandleInspect: failed to inspect parent-supplied stdin: Windows error 6"},
      {"not inheritable",
       [&](runner::RunnerSpawnRequest& r) {
         r.standard_handles.stdout_handle = placed(output_.write, /*inherit=*/false);
       },
       "HandleNotInheritable: parent-supplied stdout is not marked inheritable"},
  };
  for (const Case& c : cases) {
    runner::RunnerSpawnRequest r = request({u"Z:\\bin\\true"});
    c.change(r);
    EXPECT_EQ(launch_error(std::move(r)), c.outcome) << c.name;
  }
}

TEST_F(RestrictedLaunchTest, ExtraHandleFlagsAreRefused) {
  runner::RunnerSpawnRequest r = request({u"Z:\\bin\\true"});
  {
    auto handle = win32::take_handle_value(r.standard_handles.stdout_handle);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(win32::SetHandleInformation(*handle, HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                            HANDLE_FLAG_PROTECT_FROM_CLOSE));
    // Dropping it leaves the protected entry in the table, unowned again.
  }
  ParentSuppliedHandles held;
  auto child = launch_restricted_process(token_, std::move(r), held);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().display(), "parent-supplied stdout has unexpected handle flags 0x3");
  ASSERT_TRUE(win32::SetHandleInformation(held.stdout_handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
}

}  // namespace
}  // namespace quillmere::windows::runner_program
