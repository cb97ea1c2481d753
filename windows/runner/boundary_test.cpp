// The launch's Job Object and runner boundary: limits read back, assign-only
// authority in the runner, kill-on-close, termination of job and runner,
// and the command's membership check.
#include "windows/runner/boundary.h"

#include <gtest/gtest.h>

#include "win32/fault.h"
#include "win32/job.h"
#include "win32/testing/test_machine.h"
#include "windows/runner/host_testing.h"

namespace quillmere::windows::runner {
namespace {

using namespace testing_host;
using win32::Handle;
using win32::standin::TestMachine;
using JobKind = JobObjectError::Kind;
using BoundaryKind = RunnerBoundaryError::Kind;

win32::Win32Result<win32::ProcessInformation> start_in_job(
    const Handle& job, std::initializer_list<std::u16string> role) {
  win32::ProcThreadAttributeList list;
  std::size_t size = 0;
  (void)win32::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  QM_RETURN_IF_ERROR(win32::InitializeProcThreadAttributeList(&list, 1, 0, &size));
  win32::HandleValue jobs[] = {job.value()};
  QM_RETURN_IF_ERROR(
      win32::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs));
  win32::StartupInfoEx startup;
  startup.lpAttributeList = &list;
  return win32::CreateProcessW(std::nullopt, child_command_line(role), nullptr, nullptr, false,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                               std::nullopt, startup);
}

Handle plain_job(win32::DWORD limit_flags, win32::DWORD ui) {
  auto job = win32::CreateJobObjectW(nullptr, std::nullopt);
  EXPECT_TRUE(job);
  win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = limit_flags;
  EXPECT_TRUE(win32::SetInformationJobObject(*job, win32::JobObjectExtendedLimitInformation,
                                             win32::as_bytes(limits)));
  win32::JOBOBJECT_BASIC_UI_RESTRICTIONS restrictions{ui};
  EXPECT_TRUE(win32::SetInformationJobObject(*job, win32::JobObjectBasicUIRestrictions,
                                             win32::as_bytes(restrictions)));
  return std::move(*job);
}

TEST(RunnerJob, CreatedWithExactlyKillOnCloseAndEveryUiRestriction) {
  QM_SKIP_IF_WINE_ZERO_JOB_LIMITS();
  TestMachine machine;
  auto job = create_runner_job();
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_TRUE(verify_runner_job_limits(*job));

  struct ReadBack {
    win32::DWORD flags, ui;
    std::string text;
  };
  const ReadBack read_backs[] = {
      {0x2000 | JOB_OBJECT_LIMIT_BREAKAWAY_OK, 0x1FF,
       "Job Object read-back did not contain exactly kill-on-close"},
      {0, 0x1FF, "Job Object read-back did not contain exactly kill-on-close"},
      {0x2000, 0xFF, "Job Object read-back did not contain every user-interface isolation limit"},
  };
  for (const ReadBack& r : read_backs) {
    auto checked = verify_runner_job_limits(plain_job(r.flags, r.ui));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), r.text);
  }

  struct Fault {
    const char* call;
    std::uint64_t nth;
    std::string text;
  };
  const Fault faults[] = {
      {"CreateJobObjectW", 1, "failed to create the Windows Job Object: Windows error 5"},
      {"SetInformationJobObject", 1, "failed to enable Job Object kill-on-close: Windows error 5"},
      {"SetInformationJobObject", 2,
       "failed to enable Job Object user-interface isolation: Windows error 5"},
      {"QueryInformationJobObject", 1, "failed to read back Job Object limits: Windows error 5"},
      {"QueryInformationJobObject", 2,
       "failed to read back Job Object user-interface isolation: Windows error 5"},
  };
  for (const Fault& f : faults) {
    win32::testing::fail_call(f.call, f.nth, ERROR_ACCESS_DENIED);
    auto failed = create_runner_job();
    win32::testing::clear_faults();
    ASSERT_FALSE(failed) << f.call;
    EXPECT_EQ(failed.error().display(), f.text);
  }
}

TEST(RunnerJob, TheRunnerMayOnlyAssignItsCommandIntoTheJob) {
  QM_SKIP_IF_WINE_ZERO_JOB_LIMITS();
  TestMachine machine;
  auto job = create_runner_job();
  ASSERT_TRUE(job);
  std::string value_file = machine.root() + "/job";
  ChildGuard runner(start_child({u"spawn-in-job", text16(value_file)}, CREATE_SUSPENDED));
  ASSERT_TRUE(runner.started());
  auto value = duplicate_job_assign_handle(*job, runner->hProcess);
  ASSERT_TRUE(value) << value.error().display();
  write_text(value_file, std::to_string(*value));
  ASSERT_TRUE(win32::ResumeThread(runner->hThread));
  std::string pid_text = await_text(value_file + ".pid");
  ASSERT_FALSE(pid_text.empty()) << "runner exit "
                                 << win32::GetExitCodeProcess(runner->hProcess).value_or(0);
  win32::DWORD command = win32::DWORD(std::stoul(pid_text));

  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  EXPECT_TRUE(verify_child_in_job(**boundary, command));
  auto outside = verify_child_in_job(**boundary, runner->dwProcessId);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "reported sandbox process " +
                                           std::to_string(runner->dwProcessId) +
                                           " is not a member of the parent-owned Job Object");

  // The whole boundary ends with the runner's code of a cleanup.
  auto command_process =
      win32::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, false, command);
  ASSERT_TRUE(command_process);
  ASSERT_TRUE(terminate_runner(**boundary, 125));
  EXPECT_EQ(win32::GetExitCodeProcess(runner->hProcess).value_or(0), 125u);
  EXPECT_EQ(win32::WaitForSingleObject(*command_process, 5000).value_or(99), WAIT_OBJECT_0);
  // A runner that has already ended is left as it is.
  EXPECT_TRUE(terminate_runner(**boundary, 1));
  EXPECT_EQ(win32::GetExitCodeProcess(runner->hProcess).value_or(0), 125u);

  win32::testing::fail_call("DuplicateHandle", 1, ERROR_ACCESS_DENIED);
  auto failed = duplicate_job_assign_handle(plain_job(0x2000, 0x1FF), runner->hProcess);
  win32::testing::clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "failed to duplicate assign-only Job Object authority into the runner: Windows "
            "error 5");
}

TEST(RunnerJob, KillOnCloseEndsTheCommandWhenTheHostDies) {
  // The child makes the runner's job as this process would.
  QM_SKIP_IF_WINE_ZERO_JOB_LIMITS();
  TestMachine machine;
  std::string pid_file = machine.root() + "/member";
  ChildGuard host(start_child({u"hold-runner-job", text16(pid_file)}));
  ASSERT_TRUE(host.started());
  std::string pid_text = await_text(pid_file);
  ASSERT_FALSE(pid_text.empty());
  auto member = win32::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, false, std::stoul(pid_text));
  ASSERT_TRUE(member);
  ChildGuard member_guard([&]() -> win32::Win32Result<win32::ProcessInformation> {
    auto again = win32::DuplicateHandle(*member, 0, false, DUPLICATE_SAME_ACCESS);
    QM_RETURN_IF_ERROR(again);
    win32::ProcessInformation info;
    info.hProcess = std::move(*again);
    return info;
  }());
  EXPECT_EQ(win32::WaitForSingleObject(*member, 0).value_or(99), WAIT_TIMEOUT);
  ASSERT_TRUE(win32::TerminateProcess(host->hProcess, 1));
  EXPECT_EQ(win32::WaitForSingleObject(*member, 5000).value_or(99), WAIT_OBJECT_0);
}

struct BoundaryFixture : ::testing::Test {
  TestMachine machine;
  void SetUp() override { QM_SKIP_IF_WINE_ZERO_JOB_LIMITS(); }
  void TearDown() override { win32::testing::clear_faults(); }
};

TEST_F(BoundaryFixture, AFailedJobStepIsTheResultAndTheRunnerStillEnds) {
  ChildGuard runner(start_child({u"sleep"}));
  auto job = create_runner_job();
  ASSERT_TRUE(job);
  ChildGuard command(start_in_job(*job, {u"sleep"}));
  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  win32::testing::fail_call("TerminateJobObject", 1, ERROR_ACCESS_DENIED);
  auto ended = terminate_runner(**boundary, 125);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(),
            "failed to terminate the complete Windows Job Object: Windows error 5");
  EXPECT_EQ(win32::WaitForSingleObject(runner->hProcess, 0).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(win32::WaitForSingleObject(command->hProcess, 0).value_or(99), WAIT_TIMEOUT);

  // Dropping the last reference ends what is left of the job.
  boundary->reset();
  EXPECT_EQ(win32::WaitForSingleObject(command->hProcess, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(win32::GetExitCodeProcess(command->hProcess).value_or(0), 125u);
}

TEST_F(BoundaryFixture, TerminationFailuresOfTheRunner) {
  ChildGuard runner(start_child({u"sleep"}));
  ASSERT_TRUE(runner.started());
  auto job = create_runner_job();
  ASSERT_TRUE(job) << job.error().display();
  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  // An empty job ends at once.
  EXPECT_TRUE((*boundary)->terminate(124));
  win32::testing::fail_call("TerminateProcess", 1, ERROR_ACCESS_DENIED);
  auto refused = terminate_runner(**boundary, 124);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "failed to terminate the authenticated command runner: Windows error 5");
  win32::testing::fail_call("QueryInformationJobObject", 1, ERROR_ACCESS_DENIED);
  auto unread = (*boundary)->terminate(124);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().debug(), "Job(ActiveProcessRead { code: 5 })");

  // A runner still alive at the drop ends with 125.
  auto process = win32::DuplicateHandle(runner->hProcess, 0, false, DUPLICATE_SAME_ACCESS);
  ASSERT_TRUE(process);
  boundary->reset();
  EXPECT_EQ(win32::WaitForSingleObject(*process, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(win32::GetExitCodeProcess(*process).value_or(0), 125u);
}

TEST_F(BoundaryFixture, ACommandThatAlreadyEndedInsideTheJobPassesTheMembershipCheck) {
  ChildGuard runner(start_child({u"sleep"}));
  auto job = create_runner_job();
  ASSERT_TRUE(job);
  ChildGuard command(start_in_job(*job, {u"exit", u"0"}));
  ASSERT_TRUE(command.started());
  ASSERT_EQ(win32::WaitForSingleObject(command->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
  win32::DWORD command_id = command->dwProcessId;
  auto boundary = duplicate_runner_boundary(std::move(*job), runner->hProcess);
  ASSERT_TRUE(boundary);
  // The command is gone by the time the host looks it up.
  win32::testing::fail_call("OpenProcess", 1, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(verify_child_in_job(**boundary, command_id));

  // A job that never had a member gives no such excuse.
  auto empty_job = create_runner_job();
  ASSERT_TRUE(empty_job) << empty_job.error().display();
  auto empty = duplicate_runner_boundary(std::move(*empty_job), runner->hProcess);
  ASSERT_TRUE(empty);
  win32::testing::fail_call("OpenProcess", 1, ERROR_INVALID_PARAMETER);
  auto gone = verify_child_in_job(**empty, command_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "failed to open reported sandbox process " +
                                        std::to_string(command_id) + ": Windows error 87");
  // Nor does another failure to open it.
  win32::testing::fail_call("OpenProcess", 1, ERROR_ACCESS_DENIED);
  auto denied = verify_child_in_job(**boundary, command_id);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, BoundaryKind::ChildProcessOpen);
  win32::testing::fail_call("IsProcessInJob", 1, ERROR_ACCESS_DENIED);
  auto unasked = verify_child_in_job(**boundary, runner->dwProcessId);
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().kind, BoundaryKind::ChildJobQuery);
}

}  // namespace
}  // namespace quillmere::windows::runner
