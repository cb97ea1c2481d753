// Processes through CreateProcessW and its relatives. The layer's startup
// records and attribute list become the system's STARTUPINFOEXW just for
// the call.
#include "win32/process.h"

#include <vector>

#include "win32/fault.h"
#include "win32/process_attributes.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

using native::Wide;

// Starts, opens and inspects processes and threads through the system's calls. The creation calls
// check the caller's record and environment, build a Start that owns the strings, startup record
// and attribute list the system will point into, and then make the call while that Start is alive.
// CreateProcessW and CreateProcessAsUserW meet in create, told apart by a null or given token,
// while CreateProcessWithLogonW makes its own call because it takes no security attributes or
// inheritance flag. New process and thread handles are adopted into Handle objects before they
// reach the caller, and failures come back as Windows error codes.
HANDLE handle_or_null(const Handle* handle) {
  return handle ? native::handle_of(*handle) : nullptr;
}

// The environment block the child gets: the caller's, with what the tests
// pass on to children (win32/system/native.h).
std::optional<std::wstring> child_environment(const std::u16string* environment) {
  // No block stays no block down to the system call, where a null pointer makes the child inherit
  // this process's environment.
  if (!environment) return std::nullopt;
  // Copied by range because the block holds a NUL after each entry; a copy from a C string would
  // end at the first variable.
  return native::with_test_machine(std::wstring(environment->begin(), environment->end()));
}

// The layer's blocks are UTF-16 only: the system would read one without
// CREATE_UNICODE_ENVIRONMENT as ANSI text.
Win32Result<void> check_environment(const std::u16string* environment, DWORD creation_flags) {
  // A null environment passes with or without the flag, as there is no text to misread.
  if (environment && !(creation_flags & CREATE_UNICODE_ENVIRONMENT)) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  return {};
}

// STARTUPINFOEXW with its attribute list, alive for one call.
class StartupRecord {
 public:
  // Fills the system's record from the layer's. The standard handles are borrowed raw values, so
  // the caller's Handle objects must stay open until the process has been created. The attribute
  // list pointer stays null until attach sets it, which the extended form allows.
  StartupRecord(const StartupInfo& startup, bool extended) {
    // The size tells the system which structure it has been given; the attribute list pointer lies
    // beyond the plain STARTUPINFOW.
    info_.StartupInfo.cb = extended ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    if (startup.lpDesktop) {
      // The system's field is a pointer to writable text, so it gets a copy that this record keeps
      // for as long as the pointer is in use.
      desktop_.emplace(*startup.lpDesktop);
      info_.StartupInfo.lpDesktop = desktop_->mutable_data();
    }
    // The flags decide whether the system looks at the show-window value and the standard handles;
    // those are filled in regardless.
    info_.StartupInfo.dwFlags = startup.dwFlags;
    info_.StartupInfo.wShowWindow = startup.wShowWindow;
    info_.StartupInfo.hStdInput = handle_or_null(startup.hStdInput);
    info_.StartupInfo.hStdOutput = handle_or_null(startup.hStdOutput);
    info_.StartupInfo.hStdError = handle_or_null(startup.hStdError);
  }
  // The record points into its own members, so a copy would share the attribute list and delete it
  // twice. Declaring these also rules out moves, which is why Start builds its record in place.
  StartupRecord(const StartupRecord&) = delete;
  StartupRecord& operator=(const StartupRecord&) = delete;
  ~StartupRecord() {
    // Only a list that was really initialised may be deleted. The destructor's body runs before
    // the members go, so the list's storage still exists here.
    if (list_ready_) ::DeleteProcThreadAttributeList(info_.lpAttributeList);
  }

  // The handle and job lists of the layer's record, in the system's list.
  Win32Result<void> attach(const ProcThreadAttributeList& list, bool inherit_handles) {
    // A list that is not ready is refused before its contents are looked at.
    if (!ProcThreadAttributeAccess::ready(list)) return native::failure(ERROR_INVALID_PARAMETER);
    const auto& handles = ProcThreadAttributeAccess::handles(list);
    const auto& jobs = ProcThreadAttributeAccess::jobs(list);
    // The handle list names what the child inherits: inheritance must be on
    // and each handle inheritable, as the layer promises its callers on
    // every system alike.
    if (handles) {
      // Refused here with a definite code, before any part of the system's list has been built.
      if (!inherit_handles) return native::failure(ERROR_INVALID_PARAMETER);
      for (HandleValue value : *handles) {
        ::DWORD flags = 0;
        // The query fails for a value that is no open handle, so closed and non-inheritable
        // handles get the same refusal.
        if (!::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                                    &flags) ||
            !(flags & HANDLE_FLAG_INHERIT)) {
          return native::failure(ERROR_INVALID_PARAMETER);
        }
      }
    }
    ::DWORD count = (handles ? 1 : 0) + (jobs ? 1 : 0);
    // Neither list was set: the pointer stays null and the process starts without attributes.
    if (count == 0) return {};
    // The first initialising call has no buffer and is expected to fail; it is made only for the
    // size it writes, so its result is not looked at.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    // Rounded up to whole 64-bit elements, which also gives the list its alignment: a size of 50
    // bytes becomes 57 / 8 = 7 elements, or 56 bytes.
    storage_.assign((size + 7) / 8, 0);
    info_.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(info_.lpAttributeList, count, 0, &size)) {
      return native::last_error();
    }
    // Set before the attributes are added, so that a failure in adding one still gets the list
    // deleted.
    list_ready_ = true;
    // The system's list keeps a pointer to the values and does not copy them. They are therefore
    // gathered in a member vector that outlives this function, and that vector must not change
    // once it has been added.
    auto add = [&](DWORD attribute, const std::vector<HandleValue>& values,
                   std::vector<HANDLE>& kept) -> Win32Result<void> {
      for (HandleValue value : values) {
        kept.push_back(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
      }
      return native::bool_result(
          ::UpdateProcThreadAttribute(info_.lpAttributeList, 0, attribute, kept.data(),
                                      kept.size() * sizeof(HANDLE), nullptr, nullptr));
    };
    // One update for each list present, matching the count the system's list was sized for.
    if (handles) QM_RETURN_IF_ERROR(add(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, *handles, handle_list_));
    if (jobs) QM_RETURN_IF_ERROR(add(PROC_THREAD_ATTRIBUTE_JOB_LIST, *jobs, job_list_));
    return {};
  }

  STARTUPINFOW* get() { return &info_.StartupInfo; }

 private:
  // Zeroed at the start, so the fields that the constructor does not set reach the system as zero
  // or null.
  STARTUPINFOEXW info_{};
  std::optional<Wide> desktop_;
  // Memory of the system's attribute list; resizing it after attach would leave lpAttributeList
  // dangling.
  std::vector<std::uint64_t> storage_;
  // The arrays that the attribute list points to, one for each attribute, needed until the
  // creation call has returned.
  std::vector<HANDLE> handle_list_;
  std::vector<HANDLE> job_list_;
  bool list_ready_ = false;
};

// What the creation calls share: the startup record, the command line the
// system may write into, the environment and the directory.
struct Start {
  // Holds the attribute list as well, so a Start must outlive the creation call it is passed to.
  StartupRecord startup;
  std::optional<Wide> application;
  // Kept as a writable copy because CreateProcessW may modify the command line in place; the
  // caller's view is left alone.
  Wide command_line;
  std::optional<std::wstring> environment;
  std::optional<Wide> directory;
  DWORD creation_flags;

  // Turns the caller's views into text this object owns. The extended form adds
  // EXTENDED_STARTUPINFO_PRESENT to the flags, so that the flag and the structure size given to
  // the startup record always agree.
  Start(const StartupInfo& info, bool extended, std::optional<std::u16string_view> application_name,
        std::u16string_view command, const std::u16string* environment_block,
        std::optional<std::u16string_view> current_directory, DWORD flags)
      : startup(info, extended),
        application(native::wide(application_name)),
        command_line(command),
        environment(child_environment(environment_block)),
        directory(native::wide(current_directory)),
        creation_flags(extended ? flags | EXTENDED_STARTUPINFO_PRESENT : flags) {}

  // The pointer is into this object's own string and is good only while the object lives. Null
  // means that the child inherits the environment.
  void* environment_block() { return environment ? environment->data() : nullptr; }
};

// Takes ownership of both handles the system opened. The ids are plain numbers, and the system may
// reuse them once the process or thread is gone and its handles are closed.
ProcessInformation adopt_process(const PROCESS_INFORMATION& started) {
  ProcessInformation information;
  information.hProcess = native::adopt(native::Kind::kernel, started.hProcess);
  information.hThread = native::adopt(native::Kind::kernel, started.hThread);
  information.dwProcessId = started.dwProcessId;
  information.dwThreadId = started.dwThreadId;
  return information;
}

// CreateProcessW, or CreateProcessAsUserW under `token`.
Win32Result<ProcessInformation> create(const Handle* token, Start& start,
                                       const SecurityAttributes* process_attributes,
                                       const SecurityAttributes* thread_attributes,
                                       bool inherit_handles) {
  // No token is no start: the system would start the child as the caller.
  if (token && !token->valid()) return native::failure(ERROR_INVALID_HANDLE);
  // Both converted records are locals of this function, so the pointers taken from them stay good
  // through the call below.
  native::SecurityAttributesIn process_security(process_attributes);
  if (DWORD code = process_security.refusal()) return native::failure(code);
  native::SecurityAttributesIn thread_security(thread_attributes);
  if (DWORD code = thread_security.refusal()) return native::failure(code);
  PROCESS_INFORMATION started{};
  BOOL ok =
      token ? ::CreateProcessAsUserW(
                  native::handle_of(*token), native::get_or_null(start.application),
                  start.command_line.mutable_data(), process_security.get(), thread_security.get(),
                  inherit_handles, start.creation_flags, start.environment_block(),
                  native::get_or_null(start.directory), start.startup.get(), &started)
            : ::CreateProcessW(native::get_or_null(start.application),
                               start.command_line.mutable_data(), process_security.get(),
                               thread_security.get(), inherit_handles, start.creation_flags,
                               start.environment_block(), native::get_or_null(start.directory),
                               start.startup.get(), &started);
  // The error is read with no other system call in between, since another call could replace it.
  if (!ok) return native::last_error();
  return adopt_process(started);
}

// Path for a plain STARTUPINFOW, with a null `token` for the caller's own identity. Arguments are
// checked before Start is built, so a refusal costs no conversions.
Win32Result<ProcessInformation> create_plain(
    const Handle* token, std::optional<std::u16string_view> application_name,
    std::u16string_view command_line, const SecurityAttributes* process_attributes,
    const SecurityAttributes* thread_attributes, bool inherit_handles, DWORD creation_flags,
    const std::u16string* environment, std::optional<std::u16string_view> current_directory,
    const StartupInfo& startup_info) {
  // The caller's record must be a STARTUPINFOW's.
  if (startup_info.cb != 104) return native::failure(ERROR_INVALID_PARAMETER);
  QM_RETURN_IF_ERROR(check_environment(environment, creation_flags));
  Start start(startup_info, false, application_name, command_line, environment, current_directory,
              creation_flags);
  return create(token, start, process_attributes, thread_attributes, inherit_handles);
}

// Path for the extended record. The attribute list is attached after Start exists and before
// create runs, because the system's list lives inside `start` and must be complete when the call
// reads it.
Win32Result<ProcessInformation> create_extended(
    const Handle* token, std::optional<std::u16string_view> application_name,
    std::u16string_view command_line, const SecurityAttributes* process_attributes,
    const SecurityAttributes* thread_attributes, bool inherit_handles, DWORD creation_flags,
    const std::u16string* environment, std::optional<std::u16string_view> current_directory,
    const StartupInfoEx& startup_info) {
  // The size and the flag must both say that the record is extended: 112 is the 104 bytes of the
  // 64-bit STARTUPINFOW and one 8-byte pointer. Either one alone is refused.
  if (startup_info.StartupInfo.cb != 112 || !(creation_flags & EXTENDED_STARTUPINFO_PRESENT)) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  QM_RETURN_IF_ERROR(check_environment(environment, creation_flags));
  Start start(startup_info.StartupInfo, true, application_name, command_line, environment,
              current_directory, creation_flags);
  // The list is optional: an extended record without one is accepted and starts the process as a
  // plain one would.
  if (startup_info.lpAttributeList) {
    QM_RETURN_IF_ERROR(start.startup.attach(*startup_info.lpAttributeList, inherit_handles));
  }
  return create(token, start, process_attributes, thread_attributes, inherit_handles);
}

}  // namespace

// The type of the startup record picks the overload, and with it the size that `cb` must hold.
Win32Result<ProcessInformation> CreateProcessW(
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    const SecurityAttributes* process_attributes, const SecurityAttributes* thread_attributes,
    bool inherit_handles, DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfo& startup_info) {
  QM_WIN32_FAULT("CreateProcessW");
  return create_plain(nullptr, application_name, command_line, process_attributes,
                      thread_attributes, inherit_handles, creation_flags, environment,
                      current_directory, startup_info);
}

Win32Result<ProcessInformation> CreateProcessW(
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    const SecurityAttributes* process_attributes, const SecurityAttributes* thread_attributes,
    bool inherit_handles, DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfoEx& startup_info) {
  QM_WIN32_FAULT("CreateProcessW");
  return create_extended(nullptr, application_name, command_line, process_attributes,
                         thread_attributes, inherit_handles, creation_flags, environment,
                         current_directory, startup_info);
}

// The token's address is never null here, so create takes the CreateProcessAsUserW branch, and an
// invalid token is refused there instead of falling back to the caller's identity.
Win32Result<ProcessInformation> CreateProcessAsUserW(
    const Handle& token, std::optional<std::u16string_view> application_name,
    std::u16string_view command_line, const SecurityAttributes* process_attributes,
    const SecurityAttributes* thread_attributes, bool inherit_handles, DWORD creation_flags,
    const std::u16string* environment, std::optional<std::u16string_view> current_directory,
    const StartupInfo& startup_info) {
  QM_WIN32_FAULT("CreateProcessAsUserW");
  return create_plain(&token, application_name, command_line, process_attributes, thread_attributes,
                      inherit_handles, creation_flags, environment, current_directory,
                      startup_info);
}

Win32Result<ProcessInformation> CreateProcessAsUserW(
    const Handle& token, std::optional<std::u16string_view> application_name,
    std::u16string_view command_line, const SecurityAttributes* process_attributes,
    const SecurityAttributes* thread_attributes, bool inherit_handles, DWORD creation_flags,
    const std::u16string* environment, std::optional<std::u16string_view> current_directory,
    const StartupInfoEx& startup_info) {
  QM_WIN32_FAULT("CreateProcessAsUserW");
  return create_extended(&token, application_name, command_line, process_attributes,
                         thread_attributes, inherit_handles, creation_flags, environment,
                         current_directory, startup_info);
}

// Starts a process under a user's name and password. The checks and the Start are those of the
// plain path, but the call has no place for an attribute list, security attributes or handle
// inheritance.
Win32Result<ProcessInformation> CreateProcessWithLogonW(
    std::u16string_view user, std::optional<std::u16string_view> domain,
    std::u16string_view password, DWORD logon_flags,
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfo& startup_info) {
  QM_WIN32_FAULT("CreateProcessWithLogonW");
  // The only logon flags accepted are none or LOGON_WITH_PROFILE; LOGON_NETCREDENTIALS_ONLY, for
  // one, is refused.
  if (startup_info.cb != 104 || (logon_flags & ~DWORD{LOGON_WITH_PROFILE})) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  QM_RETURN_IF_ERROR(check_environment(environment, creation_flags));
  Start start(startup_info, false, application_name, command_line, environment, current_directory,
              creation_flags);
  // A missing domain reaches the system as null, which expects the user name itself to carry the
  // domain, as in user@domain.
  auto domain_name = native::wide(domain);
  Wide user_name(user);
  // A writable copy of the password that can be overwritten once the call is over, whether it
  // succeeded or not.
  Wide secret(password);
  PROCESS_INFORMATION started{};
  // The result is held and the last error read straight afterwards, since the wipe and the
  // destructors come before the return and could disturb that error.
  BOOL ok = ::CreateProcessWithLogonW(
      user_name, native::get_or_null(domain_name), secret, logon_flags,
      native::get_or_null(start.application), start.command_line.mutable_data(),
      start.creation_flags, start.environment_block(), native::get_or_null(start.directory),
      start.startup.get(), &started);
  ::DWORD code = ::GetLastError();
  // The password's copy goes before anything else can read it.
  ::SecureZeroMemory(secret.mutable_data(), password.size() * sizeof(wchar_t));
  // The saved code means something only after a failure, so it is looked at only here.
  if (!ok) return native::failure(static_cast<DWORD>(code));
  return adopt_process(started);
}

// Gives the suspend count from before the call: 1 means the thread now runs, 0 that it was not
// suspended, and 2 or more that it still is.
Win32Result<DWORD> ResumeThread(const Handle& thread) {
  QM_WIN32_FAULT("ResumeThread");
  ::DWORD previous = ::ResumeThread(native::handle_of(thread));
  if (previous == static_cast<::DWORD>(-1)) return native::last_error();
  return static_cast<DWORD>(previous);
}

// Converted once, on first use. The string is never freed, so the reference stays good even for
// code that runs while static objects are being destroyed.
const std::u16string& GetCommandLineW() {
  static const std::u16string* line = new std::u16string(native::from_wide(::GetCommandLineW()));
  return *line;
}

// Does not return, and the destructors of objects on the calling stack do not run.
void ExitProcess(DWORD exit_code) { ::ExitProcess(exit_code); }

// Success means that termination has begun; a caller that needs the process gone must wait on its
// handle.
Win32Result<void> TerminateProcess(const Handle& process, DWORD exit_code) {
  QM_WIN32_FAULT("TerminateProcess");
  return native::bool_result(::TerminateProcess(native::handle_of(process), exit_code));
}

// A process still running gives STILL_ACTIVE (259) as a success. A process may also exit with 259,
// so only a wait on the handle tells the two apart.
Win32Result<DWORD> GetExitCodeProcess(const Handle& process) {
  QM_WIN32_FAULT("GetExitCodeProcess");
  ::DWORD code = 0;
  if (!::GetExitCodeProcess(native::handle_of(process), &code)) return native::last_error();
  return static_cast<DWORD>(code);
}

Win32Result<Handle> OpenProcess(DWORD desired_access, bool inherit, DWORD process_id) {
  QM_WIN32_FAULT("OpenProcess");
  HANDLE process = ::OpenProcess(desired_access, inherit, process_id);
  // Failure is null here, not INVALID_HANDLE_VALUE as with the pipe and file creation calls.
  if (!process) return native::last_error();
  return native::adopt(native::Kind::kernel, process);
}

Win32Result<Handle> OpenThread(DWORD desired_access, bool inherit, DWORD thread_id) {
  QM_WIN32_FAULT("OpenThread");
  HANDLE thread = ::OpenThread(desired_access, inherit, thread_id);
  if (!thread) return native::last_error();
  return native::adopt(native::Kind::kernel, thread);
}

Win32Result<DWORD> GetProcessId(const Handle& process) {
  QM_WIN32_FAULT("GetProcessId");
  ::DWORD id = ::GetProcessId(native::handle_of(process));
  // Zero is the call's failure sign and is never passed on as an id.
  if (id == 0) return native::last_error();
  return static_cast<DWORD>(id);
}

// Creation and exit are points in time, while kernel and user are amounts of processor time in
// units of 100 nanoseconds, so 10000000 is one second. The exit time means nothing until the
// process has ended.
Win32Result<ProcessTimes> GetProcessTimes(const Handle& process) {
  QM_WIN32_FAULT("GetProcessTimes");
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!::GetProcessTimes(native::handle_of(process), &creation, &exit, &kernel, &user)) {
    return native::last_error();
  }
  ProcessTimes times;
  times.creation_time = native::file_time(creation);
  times.exit_time = native::file_time(exit);
  times.kernel_time = native::file_time(kernel);
  times.user_time = native::file_time(user);
  return times;
}

// The thread-description calls are those of Windows 10 1607 and later. Their
// HRESULT wraps an NTSTATUS where the kernel refused (a handle that is no
// thread's is STATUS_OBJECT_TYPE_MISMATCH): its Windows error is the code.
namespace {
// Two routes to a Windows code. 0xD0000024 carries the NT bit; without it the status is
// 0xC0000024, which translates to ERROR_INVALID_HANDLE (6). 0x80070005 has no such bit, and its
// low 16 bits give ERROR_ACCESS_DENIED (5).
DWORD description_error(HRESULT result) {
  if (result & FACILITY_NT_BIT) {
    return static_cast<DWORD>(
        ::LsaNtStatusToWinError(static_cast<NTSTATUS>(result & ~FACILITY_NT_BIT)));
  }
  return static_cast<DWORD>(HRESULT_CODE(result));
}
}  // namespace

Win32Result<void> SetThreadDescription(const Handle& thread, std::u16string_view description) {
  QM_WIN32_FAULT("SetThreadDescription");
  using Function = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  // Looked up at run time so that the program still loads where the function does not exist. The
  // answer is kept for the life of the process, a null one included.
  static Function set = native::system_function<Function>(L"kernel32.dll", "SetThreadDescription");
  if (!set) return native::failure(ERROR_CALL_NOT_IMPLEMENTED);
  // The converted text is a temporary that lasts until the end of this statement, which is long
  // enough for the call.
  HRESULT result = set(native::handle_of(thread), Wide(description));
  if (FAILED(result)) return native::failure(description_error(result));
  return {};
}

Win32Result<std::u16string> GetThreadDescription(const Handle& thread) {
  QM_WIN32_FAULT("GetThreadDescription");
  using Function = HRESULT(WINAPI*)(HANDLE, wchar_t**);
  static Function get = native::system_function<Function>(L"kernel32.dll", "GetThreadDescription");
  if (!get) return native::failure(ERROR_CALL_NOT_IMPLEMENTED);
  // On success the system allocates this text and the caller must free it with LocalFree, so it is
  // copied into the layer's string first.
  wchar_t* text = nullptr;
  HRESULT result = get(native::handle_of(thread), &text);
  if (FAILED(result)) return native::failure(description_error(result));
  std::u16string description = native::from_wide(text);
  ::LocalFree(text);
  return description;
}

namespace testing {
// No start is recorded in this implementation, so the answer is empty whatever the argument.
std::optional<StartedWindows> started_windows(DWORD) { return std::nullopt; }
}  // namespace testing

}  // namespace quillmere::win32
