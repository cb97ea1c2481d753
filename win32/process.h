// Processes: creation with a command line, startup information and an
// attribute list (the handles a child inherits, the jobs it joins), the
// suspended start, 32-bit exit codes, waits, identity and times, and the
// environment snapshot.
//
//   StartupInfo startup;  // cb 104
//   QM_ASSIGN_OR_RETURN(auto child, CreateProcessW(u"Z:\\usr\\bin\\true", u"true", nullptr,
//                                                  nullptr, false, CREATE_SUSPENDED, nullptr,
//                                                  std::nullopt, startup));
//   QM_RETURN_IF_ERROR(ResumeThread(child.hThread));
//   QM_ASSIGN_OR_RETURN(DWORD state, WaitForSingleObject(child.hProcess, INFINITE));
//   QM_ASSIGN_OR_RETURN(DWORD code, GetExitCodeProcess(child.hProcess));
//
// A process is known by its id and start time: a handle keeps referring to
// its process after the id is reused. A process of this project records its
// exit code in full before it ends (ExitProcess), so that any process reads
// all 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/sync.h"  // WaitForSingleObject: a process is signalled once it has ended

namespace quillmere::win32 {

// STARTUPINFOW (cb 104) and the handles of STARTF_USESTDHANDLES, which a
// child receives as its standard input, output and error.
struct StartupInfo {
  DWORD cb = 104;
  // "Winsta0\<name>" (win32/desktop.h); taken as given, as no window of
  // the child's is kept here.
  std::optional<std::u16string> lpDesktop;
  DWORD dwFlags = 0;
  // With STARTF_USESHOWWINDOW: how the child's first window shows (SW_HIDE,
  // ...), a new console's window included.
  std::uint16_t wShowWindow = 0;
  const Handle* hStdInput = nullptr;
  const Handle* hStdOutput = nullptr;
  const Handle* hStdError = nullptr;
};

// The attribute list of STARTUPINFOEXW.
class ProcThreadAttributeList {
 public:
  ProcThreadAttributeList() = default;

 private:
  friend Win32Result<void> InitializeProcThreadAttributeList(ProcThreadAttributeList*, DWORD, DWORD,
                                                             std::size_t*);
  friend Win32Result<void> UpdateProcThreadAttribute(ProcThreadAttributeList&, DWORD, std::uint64_t,
                                                     std::span<const HandleValue>);
  friend Win32Result<void> DeleteProcThreadAttributeList(ProcThreadAttributeList&);
  friend struct ProcThreadAttributeAccess;
  bool initialized_ = false;
  DWORD capacity_ = 0;
  std::optional<std::vector<HandleValue>> handle_list_;
  std::optional<std::vector<HandleValue>> job_list_;
};

// STARTUPINFOEXW (cb 112), with EXTENDED_STARTUPINFO_PRESENT.
struct StartupInfoEx {
  StartupInfoEx() { StartupInfo.cb = 112; }
  win32::StartupInfo StartupInfo;
  ProcThreadAttributeList* lpAttributeList = nullptr;
};

// The size protocol of Windows: with no list the call fails with
// ERROR_INSUFFICIENT_BUFFER and `*size` gives the bytes a list of
// `attribute_count` attributes needs; with one, the list is made ready.
Win32Result<void> InitializeProcThreadAttributeList(ProcThreadAttributeList* list,
                                                    DWORD attribute_count, DWORD flags,
                                                    std::size_t* size);
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: exactly these inheritable handles reach
// the child; PROC_THREAD_ATTRIBUTE_JOB_LIST: the child joins these jobs as it
// is created. Another attribute is ERROR_NOT_SUPPORTED, an empty array or an
// uninitialized or full list ERROR_INVALID_PARAMETER.
Win32Result<void> UpdateProcThreadAttribute(ProcThreadAttributeList& list, DWORD flags,
                                            std::uint64_t attribute,
                                            std::span<const HandleValue> values);
Win32Result<void> DeleteProcThreadAttributeList(ProcThreadAttributeList& list);

// The pseudo handle of the current process (never closed; all access).
const Handle& GetCurrentProcess();

struct ProcessInformation {
  Handle hProcess;
  Handle hThread;  // the primary thread: the gate of a suspended start
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Starts `application_name` (a Windows path; Z:\usr\bin\curl runs the host
// program /usr/bin/curl), or else the program the command line names first,
// with `command_line`, which the child reads with GetCommandLineW and
// receives split by the Windows rules. `environment` is a Unicode block
// ("A=1\0B=2\0\0", CREATE_UNICODE_ENVIRONMENT), absent for this process's
// environment; its hidden per-drive entries stay behind (a host environment
// has no such names) and the machine-root variable is added when missing,
// so the child joins the same machine. `current_directory` absent for this
// process's. With
// `inherit_handles` the child receives the inheritable handles, or exactly
// those of the handle list, under the same values. Errors: a missing program
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for its directory), one that
// cannot run ERROR_ACCESS_DENIED, a missing directory ERROR_DIRECTORY, a
// wrong cb, a block without CREATE_UNICODE_ENVIRONMENT or a listed handle
// that is not inheritable ERROR_INVALID_PARAMETER.
Win32Result<ProcessInformation> CreateProcessW(
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    const SecurityAttributes* process_attributes, const SecurityAttributes* thread_attributes,
    bool inherit_handles, DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfo& startup_info);
Win32Result<ProcessInformation> CreateProcessW(
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    const SecurityAttributes* process_attributes, const SecurityAttributes* thread_attributes,
    bool inherit_handles, DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfoEx& startup_info);

// CreateProcessW under `token` (TOKEN_QUERY, TOKEN_DUPLICATE and
// TOKEN_ASSIGN_PRIMARY): the child carries the token, restricting SIDs and
// default DACL included, and its creator may open it. The token must come
// from the caller's own logon (its own, or one made from it such as a
// restricted token); another logon's is ERROR_PRIVILEGE_NOT_HELD.
Win32Result<ProcessInformation> CreateProcessAsUserW(
    const Handle& token, std::optional<std::u16string_view> application_name,
    std::u16string_view command_line, const SecurityAttributes* process_attributes,
    const SecurityAttributes* thread_attributes, bool inherit_handles, DWORD creation_flags,
    const std::u16string* environment, std::optional<std::u16string_view> current_directory,
    const StartupInfo& startup_info);
Win32Result<ProcessInformation> CreateProcessAsUserW(
    const Handle& token, std::optional<std::u16string_view> application_name,
    std::u16string_view command_line, const SecurityAttributes* process_attributes,
    const SecurityAttributes* thread_attributes, bool inherit_handles, DWORD creation_flags,
    const std::u16string* environment, std::optional<std::u16string_view> current_directory,
    const StartupInfoEx& startup_info);

// Starts a process as the local user `user`, logged on with `password`:
// `domain` "." (or absent, or the machine's own domain) names the machine's
// accounts. The logon is new, so the process's token is the user's with its
// local groups and a logon SID of its own, never elevated; its creator may
// open it. Nothing is inherited but the standard handles of
// STARTF_USESTDHANDLES; the rest is as CreateProcessW. An unknown user, a
// wrong password or another domain ERROR_LOGON_FAILURE, a disabled or
// locked-out account ERROR_ACCOUNT_DISABLED or ERROR_ACCOUNT_LOCKED_OUT,
// logon flags other than LOGON_WITH_PROFILE ERROR_INVALID_PARAMETER.
Win32Result<ProcessInformation> CreateProcessWithLogonW(
    std::u16string_view user, std::optional<std::u16string_view> domain,
    std::u16string_view password, DWORD logon_flags,
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfo& startup_info);

// The previous suspend count: 1 for the first resume of a suspended start,
// then 0. A handle that is no thread is ERROR_INVALID_HANDLE (callers see
// 0xFFFFFFFF on Windows).
Win32Result<DWORD> ResumeThread(const Handle& thread);

// This process's command line as its creator gave it; for a process the
// layer did not start, its host arguments joined by the Windows rules.
const std::u16string& GetCommandLineW();

// Ends the current process with the 32-bit `exit_code`.
[[noreturn]] void ExitProcess(DWORD exit_code);
// Ends the process with `exit_code` (PROCESS_TERMINATE); a process that has
// already ended keeps its code and gives ERROR_ACCESS_DENIED.
Win32Result<void> TerminateProcess(const Handle& process, DWORD exit_code);
// STILL_ACTIVE (259) while the process runs.
Win32Result<DWORD> GetExitCodeProcess(const Handle& process);

// A process by id; a process that does not exist is ERROR_INVALID_PARAMETER.
Win32Result<Handle> OpenProcess(DWORD desired_access, bool inherit, DWORD process_id);
Win32Result<DWORD> GetProcessId(const Handle& process);

// A thread by id (a start's dwThreadId), its rights checked against the
// thread's own descriptor as the caller's token; an id that names no thread
// is ERROR_INVALID_PARAMETER.
Win32Result<Handle> OpenThread(DWORD desired_access, bool inherit, DWORD thread_id);

struct ProcessTimes {
  FileTime creation_time = 0;
  FileTime exit_time = 0;         // 0 while running
  std::uint64_t kernel_time = 0;  // 100-nanosecond units
  std::uint64_t user_time = 0;
};
Win32Result<ProcessTimes> GetProcessTimes(const Handle& process);

// The thread's name: the whole text in the layer's own record, the first 15
// bytes for the host. Only the current thread (GetCurrentThread) is named
// here; another handle is ERROR_INVALID_HANDLE.
Win32Result<void> SetThreadDescription(const Handle& thread, std::u16string_view description);
Win32Result<std::u16string> GetThreadDescription(const Handle& thread);

namespace testing {
// What the start of a process asked for its windows, as the stand-in keeps
// it (none on Windows, which keeps no such record for another process).
struct StartedWindows {
  std::optional<std::u16string> desktop;     // lpDesktop as given
  bool desktop_exists = false;               // that desktop exists now
  bool own_console = false;                  // a console window of its own
  std::optional<std::uint16_t> show_window;  // STARTF_USESHOWWINDOW's state
};
std::optional<StartedWindows> started_windows(DWORD process_id);
}  // namespace testing

}  // namespace quillmere::win32
