// The children of the runner-session tests: this test program started again
// in a role. Exit codes: 0 when the role did what it should, 100 and above
// for the step that failed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/native_string.h"
#include "win32/command_line.h"
#include "win32/job.h"
#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/standin/process_registry.h"
#include "windows/runner/parent.h"

namespace quillmere::windows::runner {
namespace {

using namespace win32;
using namespace win32::testing_child;

std::string utf8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

[[noreturn]] void sleep_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Opens a pipe as its client and keeps it.
Handle open_pipe(const std::u16string& name, bool write) {
  auto client = CreateFileW(name, write ? FILE_GENERIC_WRITE : FILE_GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0);
  if (!client) ExitProcess(110 + client.error() % 10);
  return std::move(*client);
}

TEST(ProcessChild, Role) {
  std::vector<std::u16string> arguments = split_command_line(GetCommandLineW());
  // Only a child this layer started: under the test runner the filter flag
  // alone would look like a role.
  if (!standin::own_startup_record() || arguments.size() < 3 || arguments[1] != kRoleFilter) {
    GTEST_SKIP() << "runs only as a child of the other tests";
  }
  std::string role = utf8(arguments[2]);
  auto argument = [&](std::size_t n) { return arguments.at(3 + n); };
  if (role == "exit") ExitProcess(DWORD(std::stoul(utf8(argument(0)))));
  if (role == "sleep") sleep_forever();
  if (role == "connect") {
    // Opens the pipes named after the role in order (r: read, w: write).
    std::vector<Handle> held;
    for (std::size_t i = 0; 3 + i + 1 < arguments.size(); i += 2) {
      held.push_back(open_pipe(argument(i), argument(i + 1) == u"w"));
    }
    sleep_forever();
  }
  if (role == "spawn-in-job") {
    // An assign-only job handle placed here by the parent: it may put a new
    // process into the job and do nothing else with it.
    std::string file = utf8(argument(0));
    auto job = take_handle_value(std::stoull(await_text(file)));
    if (!job) ExitProcess(101);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    auto query = QueryInformationJobObject(*job, JobObjectBasicAccountingInformation,
                                           as_writable_bytes(accounting), nullptr);
    if (query || query.error() != ERROR_ACCESS_DENIED) ExitProcess(102);
    auto ended = TerminateJobObject(*job, 1);
    if (ended || ended.error() != ERROR_ACCESS_DENIED) ExitProcess(103);
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    auto changed = SetInformationJobObject(*job, JobObjectBasicUIRestrictions, as_bytes(ui));
    if (changed || changed.error() != ERROR_ACCESS_DENIED) ExitProcess(104);
    std::size_t size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    ProcThreadAttributeList list;
    if (!InitializeProcThreadAttributeList(&list, 1, 0, &size)) ExitProcess(105);
    HandleValue jobs[] = {job->value()};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs)) {
      ExitProcess(106);
    }
    StartupInfoEx startup;
    startup.lpAttributeList = &list;
    auto child = CreateProcessW(std::nullopt, child_command_line({u"sleep"}), nullptr, nullptr,
                                false, EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                                std::nullopt, startup);
    if (!child) ExitProcess(107);
    (void)DeleteProcThreadAttributeList(list);
    job->reset();
    write_text(file + ".pid", std::to_string(child->dwProcessId));
    sleep_forever();
  }
  if (role == "hold-runner-job") {
    // The host side of a launch: the runner job with one member.
    auto job = create_runner_job();
    if (!job) ExitProcess(101);
    auto member = start_child({u"sleep"});
    if (!member || !AssignProcessToJobObject(*job, member->hProcess)) ExitProcess(102);
    write_text(utf8(argument(0)), std::to_string(member->dwProcessId));
    sleep_forever();
  }
  ExitProcess(100);
}

}  // namespace
}  // namespace quillmere::windows::runner
