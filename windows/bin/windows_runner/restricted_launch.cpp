/*
 * Launches one command under a restricted token, inside a job and on a private desktop, and waits
 * for its exit code. A request is checked and turned into a command line first; only then are its
 * raw handle values adopted into ParentSuppliedHandles and listed, with the job, in the attributes
 * that CreateProcessAsUserW receives. A step that fails returns a RunnerSpawnError, whose kind
 * selects a table row giving the reported message, stage and code. The resulting
 * RunnerChildProcess owns the desktop and process, and kills the process on destruction unless
 * wait_for_child has read its exit code.
 */
#include "windows/bin/windows_runner/restricted_launch.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/error_form.h"
#include "base/native_string.h"
#include "base/quote.h"
#include "win32/constants.h"
#include "win32/job.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "windows/bin/windows_runner/command_line.h"

namespace quillmere::windows::runner_program {

namespace {

using Kind = RunnerSpawnError::Kind;
using Code = runner::RunnerFailureCode;
using Stage = runner::RunnerStage;

// One row per error kind. When native is true, failure() passes the error's code on as the native
// code; otherwise it is left out.
struct Row {
  std::string_view name;
  std::string_view text;
  Stage stage;
  Code code;
  bool native;
};

#define QM_SPAWN_ROW(Name, text, stage, code, native) \
  {#Name, text, Stage::stage, Code::code, native},
constexpr Row kRows[] = {QM_RUNNER_SPAWN_ERROR_KINDS(QM_SPAWN_ROW)};
#undef QM_SPAWN_ROW

// Indexes by the enum's number, so the rows must stand in the order of Kind's values, counted from
// zero.
const Row& row_of(Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

// Without EXTENDED_STARTUPINFO_PRESENT the job and handle lists would not be read, and without
// CREATE_UNICODE_ENVIRONMENT the UTF-16 block would be taken for ANSI text.
constexpr win32::DWORD kChildCreationFlags =
    CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
// All bits set, the bit pattern of INVALID_HANDLE_VALUE. Windows also uses it as the pseudo-handle
// for the current process, so it cannot stand for a supplied handle.
constexpr runner::RunnerHandleValue kInvalidHandleValue = ~runner::RunnerHandleValue{0};
constexpr std::uint32_t kChildTerminationCode = 125;
// Bounds how long the RunnerChildProcess destructor can block: five seconds.
constexpr win32::DWORD kTerminationWaitMs = 5000;

std::unexpected<RunnerSpawnError> fail(Kind kind, std::string_view field = {},
                                       win32::DWORD code = 0) {
  return Err(RunnerSpawnError::of(kind, field, code));
}

// Splits at the last slash of either kind, so "C:\tools/run.bat" gives "run.bat"; a path that ends
// in a slash gives an empty name.
std::u16string_view file_name_of(std::u16string_view program) {
  std::size_t slash = program.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? program : program.substr(slash + 1);
}

bool ascii_equal_ignoring_case(std::u16string_view units, std::string_view ascii) {
  if (units.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Must come before the narrowing cast, which would keep only the low byte: U+0163 would turn
    // into 0x63 and match "c".
    if (units[i] > 0x7F) return false;
    if (ascii_to_lower(static_cast<char>(units[i])) != ascii_to_lower(ascii[i])) return false;
  }
  return true;
}

// The file name as Windows opens it: trailing dots and spaces are dropped
// and so is the default data stream's "::$DATA", in any order and any
// number of times, so "run.bat. ::$data." opens run.bat.
std::u16string_view opened_file_name(std::u16string_view program) {
  constexpr std::string_view kDefaultStream = "::$DATA";
  std::u16string_view name = file_name_of(program);
  for (;;) {
    const std::size_t kept = name.find_last_not_of(u". ");
    name = name.substr(0, kept == std::u16string_view::npos ? 0 : kept + 1);
    // For "run.bat. ::$data." the first pass trims the last dot and cuts the seven-character
    // suffix; the second trims ". " and finds "run.bat", which has no such suffix. Each further
    // pass shortens the name, so the loop ends.
    if (name.size() < kDefaultStream.size() ||
        !ascii_equal_ignoring_case(name.substr(name.size() - kDefaultStream.size()),
                                   kDefaultStream)) {
      return name;
    }
    name.remove_suffix(kDefaultStream.size());
  }
}

// The command interpreter reads these in a batch program's arguments as
// syntax outside double quotes; inside them only the quote itself, the
// percent sign and line breaks still act.
constexpr std::u16string_view kBatchQuotedCharacters = u" \t&|<>^(),;=";
// Quoting cannot disarm these, so an element holding one fails the whole launch instead of being
// escaped.
constexpr std::u16string_view kBatchRefusedCharacters = u"\"%\r\n";

// Applies the same rules to the program name as to its arguments. For example, run.bat with the
// arguments "a b" and an empty string becomes: run.bat "a b" "".
SpawnResult<std::u16string> batch_command_line(std::span<const std::u16string> command) {
  std::u16string line;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::u16string& element = command[i];
    if (element.find_first_of(kBatchRefusedCharacters) != std::u16string::npos) {
      RunnerSpawnError error = RunnerSpawnError::of(Kind::BatchArgumentUnsafe);
      // Reports the element's position rather than its text; 0 is the program itself.
      error.value = static_cast<std::uint32_t>(i);
      return Err(std::move(error));
    }
    if (i != 0) line.push_back(u' ');
    // An empty element needs quotes too, or it would vanish from the line and shift the arguments
    // after it.
    if (element.empty() || element.find_first_of(kBatchQuotedCharacters) != std::u16string::npos) {
      line += u"\"" + element + u"\"";
    } else {
      line += element;
    }
  }
  return line;
}

// Ties a raw handle value to its name for error messages and to the slot in ParentSuppliedHandles
// that will own it.
struct Stream {
  std::string_view name;
  runner::RunnerHandleValue value;
  win32::Handle* held;
};

// Deletes an initialised attribute list when the launch leaves.
class AttributeListHolder {
 public:
  win32::ProcThreadAttributeList list;
  // Set only once the list has really been initialised, so an early return never deletes one that
  // was not.
  bool initialized = false;
  ~AttributeListHolder() {
    if (initialized) (void)win32::DeleteProcThreadAttributeList(list);
  }
};

// Closes the parent-supplied handles in the runner when the launch leaves,
// whatever its outcome, once they are the command's.
class HeldHandlesCloser {
 public:
  explicit HeldHandlesCloser(ParentSuppliedHandles& held) : held_(held) {}
  ~HeldHandlesCloser() {
    held_.job_handle.reset();
    held_.stdin_handle.reset();
    held_.stdout_handle.reset();
    held_.stderr_handle.reset();
  }

 private:
  // Refers to the caller's object, which must outlive the launch. Where a stream is a pipe,
  // dropping the runner's copy lets the other end see the command's own closing of it.
  ParentSuppliedHandles& held_;
};

SpawnResult<void> check_request(const runner::RunnerSpawnRequest& request) {
  if (request.command.empty() || request.command.front().empty()) {
    return fail(Kind::MissingCommand);
  }
  for (const std::u16string& element : request.command) {
    // The string type can hold a NUL, but Win32 reads the command line only up to the first one,
    // so the rest would be lost silently.
    if (element.find(u'\0') != std::u16string::npos) return fail(Kind::EmbeddedNul, "command");
  }
  if (request.working_directory.empty()) return fail(Kind::EmptyWorkingDirectory);
  if (request.working_directory.find(u'\0') != std::u16string::npos) {
    return fail(Kind::EmbeddedNul, "working directory");
  }
  const std::u16string& block = request.environment_block;
  // The size test comes first because the two index expressions would wrap around on a shorter
  // block. The smallest block accepted is two NULs, an empty environment.
  if (block.size() < 2 || block[block.size() - 1] != u'\0' || block[block.size() - 2] != u'\0') {
    return fail(Kind::EnvironmentBlockUnterminated);
  }
  return {};
}

// Compares the raw values first and adopts them only in the last loop. If that loop fails midway,
// the handles already taken stay in the caller's ParentSuppliedHandles.
SpawnResult<void> check_standard_handles(std::array<Stream, 3>& streams,
                                         runner::RunnerHandleValue job_value) {
  for (const Stream& stream : streams) {
    if (stream.value == 0 || stream.value == kInvalidHandleValue) {
      return fail(Kind::InvalidStandardHandle, stream.name);
    }
  }
  // Each value gets its own owning slot, so one value given for two streams would be closed twice.
  for (auto [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
    if (streams[a].value == streams[b].value) {
      RunnerSpawnError error = RunnerSpawnError::of(Kind::DuplicateStandardHandle, streams[a].name);
      error.second = streams[b].name;
      return Err(std::move(error));
    }
  }
  for (Stream& stream : streams) {
    // Tested before the value is taken, since the job handle gets an owner of its own later.
    if (stream.value == job_value) return fail(Kind::HandleAliasesJob, stream.name);
    auto taken = win32::take_handle_value(stream.value);
    if (!taken) return fail(Kind::HandleInspect, stream.name, taken.error());
    *stream.held = std::move(*taken);
    auto flags = win32::GetHandleInformation(*stream.held);
    if (!flags) return fail(Kind::HandleInspect, stream.name, flags.error());
    if ((*flags & HANDLE_FLAG_INHERIT) == 0) return fail(Kind::HandleNotInheritable, stream.name);
    // Inheritance must be the only flag set. A handle also protected from closing has flags 3: it
    // passes the test above and is refused here, with 3 kept as the value to show.
    if (*flags != HANDLE_FLAG_INHERIT) {
      RunnerSpawnError error = RunnerSpawnError::of(Kind::HandleFlags, stream.name);
      error.value = *flags;
      return Err(std::move(error));
    }
  }
  return {};
}

}  // namespace

std::string_view RunnerSpawnError::variant_name() const { return row_of(kind).name; }

// The arguments passed to fill must suit the kind's text in the table. A new kind whose text needs
// a field name or a value needs a case here, because the default supplies only the code.
std::string RunnerSpawnError::display() const {
  std::string_view text = row_of(kind).text;
  std::string number = std::to_string(code);
  switch (kind) {
    case Kind::Desktop:
      return desktop ? desktop->display() : std::string();
    case Kind::EmbeddedNul:
    case Kind::HandleWidth:
    case Kind::InvalidStandardHandle:
    case Kind::HandleAliasesJob:
    case Kind::HandleNotInheritable:
      return fill(text, {field});
    case Kind::DuplicateStandardHandle:
      return fill(text, {field, second});
    case Kind::HandleInspect:
    case Kind::HandleMarkInheritable:
      return fill(text, {field, number});
    case Kind::HandleFlags:
      return fill(text, {field, hex_code(value)});
    case Kind::WaitStatus:
      return fill(text, {hex_code(value)});
    case Kind::BatchArgumentUnsafe:
      return fill(text, {std::to_string(value)});
    default:
      return fill(text, {number});
  }
}

runner::WindowsRunnerFailure RunnerSpawnError::failure() const {
  const Row& row = row_of(kind);
  std::optional<std::uint32_t> native;
  // A desktop error carries its own native code, so the outer code and the row's native flag are
  // not consulted.
  if (kind == Kind::Desktop) {
    native = desktop ? desktop->native_code() : std::nullopt;
  } else if (row.native) {
    native = code;
  }
  return runner::WindowsRunnerFailure{row.stage, row.code, native, display()};
}

// Termination is asynchronous, hence the bounded wait after it. Results are ignored, as a
// destructor has no way to return them.
RunnerChildProcess::~RunnerChildProcess() {
  if (!process_.valid()) return;
  if (!reaped_) {
    (void)win32::TerminateProcess(process_, kChildTerminationCode);
    (void)win32::WaitForSingleObject(process_, kTerminationWaitMs);
  }
}

bool is_command_interpreter(std::u16string_view program) {
  return ascii_equal_ignoring_case(opened_file_name(program), "cmd.exe");
}

bool is_batch_program(std::u16string_view program) {
  std::u16string_view name = opened_file_name(program);
  // Keeps the unsigned subtraction below from wrapping on names shorter than an extension.
  if (name.size() < 4) return false;
  std::u16string_view extension = name.substr(name.size() - 4);
  return ascii_equal_ignoring_case(extension, ".bat") ||
         ascii_equal_ignoring_case(extension, ".cmd");
}

SpawnResult<std::u16string> restricted_command_line(std::span<const std::u16string> command) {
  if (command.empty()) return fail(Kind::MissingCommand);
  // The host asking for the interpreter: its arguments are its to read.
  if (is_command_interpreter(command.front()))
    return quote_command_line_arguments(command.subspan(1));
  // A batch file's line is parsed by the command interpreter, not by the program itself, so it
  // needs quoting rules of its own.
  if (is_batch_program(command.front())) return batch_command_line(command);
  return quote_command_line_arguments(command);
}

// Returns the extra creation flag the child needs, or 0 when none is needed, and fails when the
// runner's job lets no child leave.
SpawnResult<win32::DWORD> own_job_breakaway() {
  // A process started through CreateProcessWithLogonW is in the secondary
  // logon service's job, and its children with it, unless they break away;
  // a job with user-interface limits, as the launch's is, takes no process
  // that stays in another job (AssignProcessToJobObject, "Nested Jobs").
  auto in_job = win32::IsProcessInJob(win32::GetCurrentProcess(), win32::Handle());
  if (!in_job) return fail(Kind::OwnJobQuery, {}, in_job.error());
  if (!*in_job) return win32::DWORD{0};
  // No handle names the caller's own job.
  win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (auto read = win32::QueryInformationJobObject(win32::Handle(),
                                                   win32::JobObjectExtendedLimitInformation,
                                                   win32::as_writable_bytes(limits), nullptr);
      !read) {
    return fail(Kind::OwnJobQuery, {}, read.error());
  }
  const win32::DWORD flags = limits.BasicLimitInformation.LimitFlags;
  // Under silent breakaway children leave the job unasked, so this is tested first and no flag is
  // added even if both limits are set.
  if (flags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) return win32::DWORD{0};
  if (flags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) return win32::DWORD{CREATE_BREAKAWAY_FROM_JOB};
  return fail(Kind::OwnJobNoBreakaway);
}

// Until all four handles have been adopted, a failure leaves those already taken in held; after
// that, they are closed on return whether or not the launch succeeds. The desktop is made before
// any handle is adopted, so its failure leaves held untouched.
SpawnResult<RunnerChildProcess> launch_restricted_process(const RestrictedToken& token,
                                                          runner::RunnerSpawnRequest request,
                                                          ParentSuppliedHandles& held) {
  QM_RETURN_IF_ERROR(check_request(request));
  QM_ASSIGN_OR_RETURN(std::u16string command_line, restricted_command_line(request.command));
  const std::u16string& application = request.command.front();
  QM_ASSIGN_OR_RETURN(const win32::DWORD breakaway, own_job_breakaway());

  auto desktop = create_private_desktop(token);
  if (!desktop) {
    RunnerSpawnError error = RunnerSpawnError::of(Kind::Desktop);
    error.desktop = std::move(desktop).error();
    return Err(std::move(error));
  }

  runner::RunnerHandleValue job_value = request.job_handle;
  if (job_value == 0 || job_value == kInvalidHandleValue) return fail(Kind::InvalidJobHandle);
  const runner::RunnerStandardHandles& values = request.standard_handles;
  std::array<Stream, 3> streams = {Stream{"stdin", values.stdin_handle, &held.stdin_handle},
                                   Stream{"stdout", values.stdout_handle, &held.stdout_handle},
                                   Stream{"stderr", values.stderr_handle, &held.stderr_handle}};
  QM_RETURN_IF_ERROR(check_standard_handles(streams, job_value));
  auto job = win32::take_handle_value(job_value);
  if (!job) return fail(Kind::InvalidJobHandle);
  held.job_handle = std::move(*job);

  // Declared before the attribute list, so on leaving, the list that names these handles is
  // deleted before they are closed.
  HeldHandlesCloser closer(held);
  for (const Stream& stream : streams) {
    if (auto marked =
            win32::SetHandleInformation(*stream.held, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        !marked) {
      return fail(Kind::HandleMarkInheritable, stream.name, marked.error());
    }
  }

  AttributeListHolder attributes;
  std::size_t size = 0;
  // This first call only asks for the size and is expected to fail while filling it in, so success
  // or a zero size is the error. The 2 counts the attributes set below, job list and handle list;
  // a third would need both calls changed.
  if (auto sized = win32::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
      sized || size == 0) {
    return fail(Kind::AttributeListSize, {}, sized ? win32::GetLastError() : sized.error());
  }
  if (auto initialized = win32::InitializeProcThreadAttributeList(&attributes.list, 2, 0, &size);
      !initialized) {
    return fail(Kind::AttributeListInitialize, {}, initialized.error());
  }
  attributes.initialized = true;
  // Naming the job here puts the process in it at creation, so it never runs outside. The job
  // handle is absent from the handle list below, so the command does not inherit it.
  const win32::HandleValue job_list[] = {held.job_handle.value()};
  if (auto updated = win32::UpdateProcThreadAttribute(attributes.list, 0,
                                                      PROC_THREAD_ATTRIBUTE_JOB_LIST, job_list);
      !updated) {
    return fail(Kind::JobListUpdate, {}, updated.error());
  }
  // Narrows inheritance to these three. Without the list, the true passed for inheritance below
  // would hand the child every inheritable handle in the runner.
  const win32::HandleValue handle_list[] = {held.stdin_handle.value(), held.stdout_handle.value(),
                                            held.stderr_handle.value()};
  if (auto updated = win32::UpdateProcThreadAttribute(
          attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list);
      !updated) {
    return fail(Kind::HandleListUpdate, {}, updated.error());
  }

  // The process and its first thread admit no other launch: without a
  // descriptor of their own they would take the token's default DACL, which
  // names no host SID for the job check and attribution ("The default
  // security descriptor is that of the user referenced in the hToken
  // parameter. This security descriptor may not allow access for the
  // caller", CreateProcessAsUserW,
  // https://learn.microsoft.com/en-us/windows/win32/api/processthreadsapi/nf-processthreadsapi-createprocessasuserw).
  win32::SecurityAttributes process_attributes;
  win32::SecurityAttributes thread_attributes;
  // Builds one descriptor each for process and thread, differing in the owner's mask. Inside the
  // loop, attributes means the security attributes and hides the list holder above.
  for (auto [attributes, owner_mask] : {std::pair{&process_attributes, kOwnerProcessQuery},
                                        std::pair{&thread_attributes, kOwnerThreadQuery}}) {
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        utf8_to_utf16(
            command_object_sddl(token.logon_sid, token.owner_sid, PROCESS_ALL_ACCESS, owner_mask)),
        SDDL_REVISION_1);
    if (!descriptor) return fail(Kind::ObjectDescriptor, {}, descriptor.error());
    attributes->security_descriptor = std::move(*descriptor);
  }

  win32::StartupInfoEx startup;
  startup.StartupInfo.lpDesktop = desktop->path();
  // Without this flag the three handles assigned below would be ignored.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = &held.stdin_handle;
  startup.StartupInfo.hStdOutput = &held.stdout_handle;
  startup.StartupInfo.hStdError = &held.stderr_handle;
  startup.lpAttributeList = &attributes.list;
  // The application is passed apart from the command line, so Windows does not have to work out
  // the program's path from the line's first word.
  auto created = win32::CreateProcessAsUserW(
      token.primary_token, std::u16string_view(application), command_line, &process_attributes,
      &thread_attributes, true, kChildCreationFlags | breakaway, &request.environment_block,
      std::u16string_view(request.working_directory), startup);
  if (!created) return fail(Kind::ProcessCreate, {}, created.error());
  if (!created->hProcess.valid() || !created->hThread.valid() || created->dwProcessId == 0) {
    return fail(Kind::MissingProcessInformation);
  }
  // The process was not created suspended, so nothing needs to resume its thread; closing this
  // handle does not stop it.
  created->hThread.reset();
  // The desktop moves into the result so that it lasts as long as the child object that uses it.
  return RunnerChildProcess(std::move(*desktop), std::move(created->hProcess),
                            created->dwProcessId);
}

// Blocks without a time limit. On any failure the child stays unreaped, so its destructor still
// terminates the process.
SpawnResult<std::uint32_t> wait_for_child(RunnerChildProcess& child) {
  auto waited = win32::WaitForSingleObject(child.process_, INFINITE);
  if (!waited) return fail(Kind::WaitFailed, {}, waited.error());
  if (*waited != WAIT_OBJECT_0) {
    RunnerSpawnError error = RunnerSpawnError::of(Kind::WaitStatus);
    error.value = *waited;
    return Err(std::move(error));
  }
  auto code = win32::GetExitCodeProcess(child.process_);
  if (!code) return fail(Kind::ExitCodeQuery, {}, code.error());
  // Set only after the exit code has been read; from then on the destructor leaves the finished
  // process alone.
  child.reaped_ = true;
  return *code;
}

}  // namespace quillmere::windows::runner_program
