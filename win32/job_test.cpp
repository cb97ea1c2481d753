// Job objects: limits read back, membership at creation and by descent,
// accounting, termination codes and kill-on-close.
#include "win32/job.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace {

using standin::TestMachine;
using namespace testing_child;

// What IsProcessInJob needs of a process handle: Wine wants
// PROCESS_QUERY_INFORMATION where Windows takes the limited right too.
const DWORD kQueryAccess =
    under_wine() ? PROCESS_QUERY_INFORMATION : PROCESS_QUERY_LIMITED_INFORMATION;

Handle kill_on_close_job() {
  auto job = CreateJobObjectW(nullptr, std::nullopt);
  EXPECT_TRUE(job);
  if (!job) return Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  EXPECT_TRUE(SetInformationJobObject(*job, JobObjectExtendedLimitInformation, as_bytes(limits)));
  return std::move(*job);
}

// A program started straight into `job` through the attribute list.
Win32Result<ProcessInformation> start_program_in_job(const Handle& job,
                                                     std::optional<std::u16string> program,
                                                     const std::u16string& command_line) {
  ProcThreadAttributeList list;
  std::size_t size = 0;
  (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  QM_RETURN_IF_ERROR(InitializeProcThreadAttributeList(&list, 1, 0, &size));
  HandleValue jobs[] = {job.value()};
  QM_RETURN_IF_ERROR(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs));
  StartupInfoEx startup;
  startup.lpAttributeList = &list;
  return CreateProcessW(program, command_line, nullptr, nullptr, false,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, std::nullopt,
                        startup);
}

// A child of this test program in `role`, inside `job`.
Win32Result<ProcessInformation> start_in_job(const Handle& job,
                                             std::initializer_list<std::u16string> role) {
  return start_program_in_job(job, std::nullopt, child_command_line(role));
}

// A child of this test program in `role`, given a handle of `job` with
// `access`: its value is written to `value_file` (the role's argument)
// before the child runs.
Win32Result<ProcessInformation> start_with_job_handle(const Handle& job, DWORD access,
                                                      const std::u16string& role,
                                                      const std::string& value_file) {
  QM_ASSIGN_OR_RETURN(ProcessInformation child,
                      start_child({role, text16(value_file)}, CREATE_SUSPENDED));
  QM_ASSIGN_OR_RETURN(HandleValue value,
                      DuplicateHandle(GetCurrentProcess(), job, child.hProcess, access, false, 0));
  write_text(value_file, std::to_string(value));
  QM_ASSIGN_OR_RETURN(DWORD suspended, ResumeThread(child.hThread));
  if (suspended != 1) return Err(ERROR_GEN_FAILURE);
  return child;
}

JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting(const Handle& job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION record{};
  DWORD length = 0;
  EXPECT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                        as_writable_bytes(record), &length));
  EXPECT_EQ(length, 48u);
  return record;
}

// Waits up to 5 s for the job to hold no running process.
DWORD active_after_wait(const Handle& job) {
  DWORD active = 0;
  for (int i = 0; i < 500; ++i) {
    active = accounting(job).ActiveProcesses;
    if (active == 0) break;
    Sleep(10);
  }
  return active;
}

TEST(JobObject, LimitsReadBackAsSet) {
  TestMachine machine;
  Handle job = kill_on_close_job();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = 0xFFFF;  // overwritten by the query
  DWORD length = 0;
  ASSERT_TRUE(QueryInformationJobObject(job, JobObjectExtendedLimitInformation,
                                        as_writable_bytes(limits), &length));
  EXPECT_EQ(length, 144u);
  // Wine keeps no limits to read back: its extended limits read as zeros,
  // and it has no query of the user-interface restrictions.
  const bool kept = !under_wine();
  if (kept) {
    EXPECT_EQ(limits.BasicLimitInformation.LimitFlags, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  }

  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{JOB_OBJECT_UILIMIT_ALL};
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectBasicUIRestrictions, as_bytes(ui)));
  if (kept) {
    ui.UIRestrictionsClass = 0;
    ASSERT_TRUE(QueryInformationJobObject(job, JobObjectBasicUIRestrictions, as_writable_bytes(ui),
                                          &length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(ui.UIRestrictionsClass, 0x1FFu);
  }

  // Wine takes any user-interface bits, from any handle, and refuses a
  // short record as ERROR_INVALID_PARAMETER.
  JOBOBJECT_BASIC_UI_RESTRICTIONS unknown{0x200};
  BYTE short_record[100] = {};
  if (kept) {
    EXPECT_EQ(SetInformationJobObject(job, JobObjectBasicUIRestrictions, as_bytes(unknown)).error(),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetInformationJobObject(job, JobObjectExtendedLimitInformation, short_record).error(),
              ERROR_BAD_LENGTH);
  }
  EXPECT_EQ(QueryInformationJobObject(job, JobObjectExtendedLimitInformation, short_record, &length)
                .error(),
            ERROR_BAD_LENGTH);
  EXPECT_EQ(CreateJobObjectW(nullptr, u"named").error(), ERROR_NOT_SUPPORTED);
  auto query_only = DuplicateHandle(job, JOB_OBJECT_QUERY, false, 0);
  ASSERT_TRUE(query_only);
  if (kept) {
    EXPECT_EQ(
        SetInformationJobObject(*query_only, JobObjectBasicUIRestrictions, as_bytes(ui)).error(),
        ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(TerminateJobObject(*query_only, 1).error(), ERROR_ACCESS_DENIED);
  // An empty job terminates at once.
  EXPECT_TRUE(TerminateJobObject(job, 125));
  EXPECT_EQ(accounting(job).ActiveProcesses, 0u);
}

TEST(JobObject, AccountingMembershipAndTerminationCodes) {
  TestMachine machine;
  Handle job = kill_on_close_job();
  auto sleeper = start_in_job(job, {u"sleep"});
  ASSERT_TRUE(sleeper) << sleeper.error();
  // A member's own children, started through the layer, are members too.
  std::string pid_file = machine.root() + "/spawned";
  auto spawner = start_in_job(job, {u"spawn", text16(pid_file)});
  ASSERT_TRUE(spawner) << spawner.error();
  DWORD grandchild_id = DWORD(std::stoul(await_text(pid_file)));
  auto grandchild = OpenProcess(kQueryAccess | SYNCHRONIZE, false, grandchild_id);
  ASSERT_TRUE(grandchild);
  auto outsider = start_child({u"sleep"});
  ASSERT_TRUE(outsider);

  EXPECT_TRUE(IsProcessInJob(sleeper->hProcess, job).value_or(false));
  auto grandchild_in = IsProcessInJob(*grandchild, job);
  EXPECT_TRUE(grandchild_in.value_or(false)) << (grandchild_in ? 0 : grandchild_in.error());
  EXPECT_FALSE(IsProcessInJob(outsider->hProcess, job).value_or(true));
  auto record = accounting(job);
#ifdef _WIN32
  // Each member's console host (conhost.exe) is a process of the job too.
  EXPECT_GE(record.TotalProcesses, 3u);
  EXPECT_EQ(record.ActiveProcesses, record.TotalProcesses);
#else
  EXPECT_EQ(record.TotalProcesses, 3u);
  EXPECT_EQ(record.ActiveProcesses, 3u);
#endif
  EXPECT_EQ(record.TotalTerminatedProcesses, 0u);

  ASSERT_TRUE(TerminateJobObject(job, 0xCF7F0002u));
  EXPECT_EQ(active_after_wait(job), 0u);
  for (const Handle* member : {&sleeper->hProcess, &spawner->hProcess, &*grandchild}) {
    ASSERT_EQ(WaitForSingleObject(*member, 5000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(GetExitCodeProcess(*member).value_or(99), 0xCF7F0002u);
  }
  const DWORD total = record.TotalProcesses;
  record = accounting(job);
  EXPECT_EQ(record.TotalProcesses, total);
  // Wine counts no process its job terminated.
  if (!under_wine()) {
    EXPECT_EQ(record.TotalTerminatedProcesses, total);
  }
  EXPECT_EQ(GetExitCodeProcess(outsider->hProcess).value_or(99), STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(outsider->hProcess, 1));
}

#ifndef _WIN32
// A host shell and its background job: programs outside the layer.
TEST(JobObject, ProcessesAMemberStartsOutsideTheLayerCountAndEndWithIt) {
  TestMachine machine;
  Handle job = kill_on_close_job();
  std::string pid_file = machine.root() + "/background";
  auto shell = start_program_in_job(
      job, u"Z:\\bin\\sh", text16("sh -c \"sleep 30 & echo $! > " + pid_file + "; wait\""));
  ASSERT_TRUE(shell) << shell.error();
  std::string text = await_line(pid_file);
  ASSERT_FALSE(text.empty());
  auto background =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, false, DWORD(std::stoul(text)));
  ASSERT_TRUE(background);
  // Not a tracked member, but of the member's process group.
  EXPECT_FALSE(IsProcessInJob(*background, job).value_or(true));
  EXPECT_EQ(accounting(job).ActiveProcesses, 2u);
  ASSERT_TRUE(TerminateJobObject(job, 1));
  EXPECT_EQ(WaitForSingleObject(*background, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(active_after_wait(job), 0u);
}

// The host's control group of a process: its version 2 line, read from /proc.
std::string host_cgroup(const std::string& pid) {
  std::string text = read_text("/proc/" + pid + "/cgroup").value_or("");
  std::size_t line = text.find("0::");
  if (line == std::string::npos) return "";
  return text.substr(line, text.find('\n', line) - line);
}

// Where the host lets a job have a control group of its own, its member
// starts there, and a descendant that leaves the member's process group
// still ends with the job.
TEST(JobObject, ADescendantInANewSessionEndsWithTheJobOfItsControlGroup) {
  TestMachine machine;
  Handle job = kill_on_close_job();
  std::string pid_file = machine.root() + "/background";
  auto shell = start_program_in_job(
      job, u"Z:\\bin\\sh", text16("sh -c \"setsid sleep 30 & echo $! > " + pid_file + "; wait\""));
  ASSERT_TRUE(shell) << shell.error();
  std::string text = await_line(pid_file);
  ASSERT_FALSE(text.empty());
  std::string group = host_cgroup(std::to_string(shell->dwProcessId));
  if (group.empty() || group == host_cgroup("self")) {
    GTEST_SKIP() << "the host gives the job no control group of its own";
  }
  EXPECT_EQ(host_cgroup(text), group);
  auto background = OpenProcess(SYNCHRONIZE, false, DWORD(std::stoul(text)));
  ASSERT_TRUE(background);
  ASSERT_TRUE(TerminateJobObject(job, 1));
  EXPECT_EQ(WaitForSingleObject(*background, 5000).value_or(99), WAIT_OBJECT_0);
}

#endif  // _WIN32

// What a process in a job reads of it with no handle, and what its own
// starts get: breaking away needs the job's consent, and staying in it
// keeps a job with user-interface limits out.
TEST(JobObject, AMemberReadsItsJobAndBreaksAwayOnlyWhereTheJobAllows) {
  if (under_wine()) GTEST_SKIP() << "Wine keeps no job limits to read back";
  TestMachine machine;
  struct Case {
    DWORD flags;
    // In the job, its limit flags (kill-on-close among them), the codes of
    // the start breaking away and of the one into a limited job.
    const char* report;
  } cases[] = {
      {0, "1 8192 5 5"},
      {JOB_OBJECT_LIMIT_BREAKAWAY_OK, "1 10240 0 5"},
      {JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, "1 12288 0 0"},
  };
  for (const Case& c : cases) {
    Handle job = kill_on_close_job();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | c.flags;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, as_bytes(limits)));
    std::string report = machine.root() + "/report-" + std::to_string(c.flags);
    auto member = start_in_job(job, {u"own-job", text16(report)});
    ASSERT_TRUE(member) << member.error();
    ASSERT_EQ(WaitForSingleObject(member->hProcess, 20000).value_or(99), WAIT_OBJECT_0);
    EXPECT_EQ(read_text(report).value_or(""), c.report) << c.flags;
  }
}

// A process in a job joins another only where neither sets user-interface
// limits.
TEST(JobObject, AMemberJoinsAnotherJobOnlyWithoutUserInterfaceLimits) {
  if (under_wine()) GTEST_SKIP() << "Wine nests any two jobs, those with user-interface limits too";
  TestMachine machine;
  struct Case {
    DWORD first_ui, second_ui;
    bool joins;
  } cases[] = {
      {0, 0, true},
      {0, JOB_OBJECT_UILIMIT_ALL, false},
      {JOB_OBJECT_UILIMIT_ALL, 0, false},
  };
  for (const Case& c : cases) {
    Handle first = kill_on_close_job();
    Handle second = kill_on_close_job();
    for (auto [job, ui] : {std::pair{&first, c.first_ui}, std::pair{&second, c.second_ui}}) {
      JOBOBJECT_BASIC_UI_RESTRICTIONS restrictions{ui};
      ASSERT_TRUE(
          SetInformationJobObject(*job, JobObjectBasicUIRestrictions, as_bytes(restrictions)));
    }
    auto member = start_in_job(first, {u"sleep"});
    ASSERT_TRUE(member) << member.error();
    auto assigned = AssignProcessToJobObject(second, member->hProcess);
    EXPECT_EQ(assigned.has_value(), c.joins) << c.first_ui << " " << c.second_ui;
    if (!c.joins) {
      EXPECT_EQ(assigned.error(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(IsProcessInJob(member->hProcess, second).value_or(!c.joins), c.joins);
    ASSERT_TRUE(TerminateProcess(member->hProcess, 125));
  }
}

TEST(JobObject, AssignOnlyHandleInAnotherProcessPutsItsChildIntoTheJob) {
  TestMachine machine;
  Handle job = kill_on_close_job();
  std::string value_file = machine.root() + "/job";
  auto runner = start_with_job_handle(job, JOB_OBJECT_ASSIGN_PROCESS, u"spawn-in-job", value_file);
  ASSERT_TRUE(runner) << runner.error();
  DWORD command_id = DWORD(std::stoul(await_text(value_file + ".pid")));
  auto command = OpenProcess(kQueryAccess | SYNCHRONIZE, false, command_id);
  ASSERT_TRUE(command);
  auto command_in = IsProcessInJob(*command, job);
  EXPECT_TRUE(command_in.value_or(false)) << (command_in ? 0 : command_in.error());
  EXPECT_FALSE(IsProcessInJob(runner->hProcess, job).value_or(true));
  // The job ends with this process's handle although the runner held one.
  job.reset();
  EXPECT_EQ(WaitForSingleObject(*command, 5000).value_or(99), WAIT_OBJECT_0);
  ASSERT_TRUE(TerminateProcess(runner->hProcess, 125));
}

// A job's limits are one for all its handles: those set here are read in
// another process, and those set there are read here and hold when the job
// closes.
TEST(JobObject, LimitsSetInOneProcessHoldInAnother) {
  if (under_wine()) GTEST_SKIP() << "Wine keeps no job limits to read back";
  TestMachine machine;
  Handle job = kill_on_close_job();
  auto holder = start_with_job_handle(job, JOB_OBJECT_QUERY | JOB_OBJECT_SET_ATTRIBUTES,
                                      u"job-limits", machine.root() + "/job");
  ASSERT_TRUE(holder) << holder.error();
  auto member = start_in_job(job, {u"sleep"});
  ASSERT_TRUE(member) << member.error();
  ASSERT_EQ(WaitForSingleObject(holder->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
  ASSERT_EQ(GetExitCodeProcess(holder->hProcess).value_or(99), 0u);
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ASSERT_TRUE(
      QueryInformationJobObject(job, JobObjectBasicUIRestrictions, as_writable_bytes(ui), nullptr));
  EXPECT_EQ(ui.UIRestrictionsClass, 0x40u);
  // The kill-on-close limit the holder cleared: the member outlives the job.
  job.reset();
  EXPECT_EQ(WaitForSingleObject(member->hProcess, 300).value_or(99), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(member->hProcess, 125));
}

TEST(JobObject, KillOnCloseEndsTheMembersWhenTheLastHandleCloses) {
  TestMachine machine;
  Handle job = kill_on_close_job();
  auto member = start_in_job(job, {u"sleep"});
  ASSERT_TRUE(member);
  auto second_handle = DuplicateHandle(job, 0, false, DUPLICATE_SAME_ACCESS);
  ASSERT_TRUE(second_handle);
  job.reset();
  EXPECT_EQ(WaitForSingleObject(member->hProcess, 300).value_or(99), WAIT_TIMEOUT);
  second_handle->reset();
  EXPECT_EQ(WaitForSingleObject(member->hProcess, 5000).value_or(99), WAIT_OBJECT_0);

  // Without the limit the members outlive the job.
  auto plain = CreateJobObjectW(nullptr, std::nullopt);
  ASSERT_TRUE(plain);
  auto survivor = start_in_job(*plain, {u"sleep"});
  ASSERT_TRUE(survivor);
  plain->reset();
  EXPECT_EQ(WaitForSingleObject(survivor->hProcess, 300).value_or(99), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(survivor->hProcess, 1));
}

// One process's jobs share their watcher but nothing else: members, limits,
// accounting and the end of each stay its own.
TEST(JobObject, JobsOfOneProcessStayApart) {
  TestMachine machine;
  Handle first = kill_on_close_job();
  auto plain = CreateJobObjectW(nullptr, std::nullopt);
  ASSERT_TRUE(plain);
  Handle second = kill_on_close_job();
  auto in_first = start_in_job(first, {u"sleep"});
  auto in_second = start_in_job(second, {u"sleep"});
  ASSERT_TRUE(in_first && in_second);
  EXPECT_TRUE(IsProcessInJob(in_first->hProcess, first).value_or(false));
  EXPECT_FALSE(IsProcessInJob(in_first->hProcess, second).value_or(true));
  EXPECT_FALSE(IsProcessInJob(in_second->hProcess, *plain).value_or(true));
  EXPECT_EQ(accounting(second).TotalProcesses, 1u);
  EXPECT_EQ(accounting(*plain).TotalProcesses, 0u);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ASSERT_TRUE(QueryInformationJobObject(*plain, JobObjectExtendedLimitInformation,
                                        as_writable_bytes(limits), nullptr));
  EXPECT_EQ(limits.BasicLimitInformation.LimitFlags, 0u);

  first.reset();
  EXPECT_EQ(WaitForSingleObject(in_first->hProcess, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(in_second->hProcess, 300).value_or(99), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateJobObject(second, 7));
  EXPECT_EQ(WaitForSingleObject(in_second->hProcess, 5000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(GetExitCodeProcess(in_second->hProcess).value_or(99), 7u);
  EXPECT_EQ(accounting(*plain).TotalTerminatedProcesses, 0u);

  // Jobs made once the others have all closed work as the first did.
  second.reset();
  plain->reset();
  Handle later = kill_on_close_job();
  auto in_later = start_in_job(later, {u"sleep"});
  ASSERT_TRUE(in_later);
  EXPECT_EQ(accounting(later).ActiveProcesses, 1u);
  later.reset();
  EXPECT_EQ(WaitForSingleObject(in_later->hProcess, 5000).value_or(99), WAIT_OBJECT_0);
}

TEST(JobObject, KillOnCloseEndsTheMembersWhenTheHolderDies) {
  TestMachine machine;
  std::string pid_file = machine.root() + "/member";
  auto holder = start_child({u"hold-job", text16(pid_file)});
  ASSERT_TRUE(holder) << holder.error();
  DWORD member_id = DWORD(std::stoul(await_text(pid_file)));
  auto member = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, false, member_id);
  ASSERT_TRUE(member);
  EXPECT_EQ(WaitForSingleObject(*member, 200).value_or(99), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(holder->hProcess, 1));
  EXPECT_EQ(WaitForSingleObject(*member, 5000).value_or(99), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace quillmere::win32
