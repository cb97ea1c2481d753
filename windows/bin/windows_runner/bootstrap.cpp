/*
 * Starts the command runner suspended under a sandbox account and hands its process and thread
 * handles to the parent. run_bootstrap first reads the arguments and opens the report pipe, whose
 * server must be the named parent; a failure up to that point can only be returned to the caller.
 * start_and_report then decrypts the account's password, starts this same executable through a
 * secondary logon, finds the SID for the runner's pipes, duplicates the handles into the parent
 * and writes one report frame. An error in these steps is sent as a failure frame built from the
 * kind's table row. Until the report is written, a guard owns the new process and terminates it on
 * an early return.
 */
#include "windows/bin/windows_runner/bootstrap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/token.h"
#include "windows/bin/windows_runner/authentication.h"
#include "windows/bin/windows_runner/command_line.h"
#include "windows/contract/protected_path.h"
#include "windows/contract/wide_string.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows::runner_program {

namespace {

using Kind = BootstrapError::Kind;

// Where the native code of a reported failure comes from.
enum class Native : std::uint8_t { None, Code, Chain };

// What a kind turns into when it is reported. An empty text means that the debug form is sent
// instead.
struct Row {
  std::string_view name;
  runner::RunnerStage stage;
  runner::RunnerFailureCode code;
  Native native;
  std::string_view text;
};

#define QM_BOOTSTRAP_ROW(Name, stage, code, native, text) \
  {#Name, runner::RunnerStage::stage, runner::RunnerFailureCode::code, Native::native, text},
constexpr Row kRows[] = {QM_BOOTSTRAP_ERROR_KINDS(QM_BOOTSTRAP_ROW)};
#undef QM_BOOTSTRAP_ROW

// The kind's numeric value is the index, so the rows must stand in the order of the enumerators,
// starting at zero.
const Row& row_of(Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

constexpr std::size_t kBootstrapArgumentCount = 8;
constexpr std::size_t kRunnerTerminationCode = 125;

// STARTUPINFOW is all zeros but its size; the flags are suspended, Unicode
// environment, no window.
constexpr win32::DWORD kRunnerCreationFlags =
    CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;

BootstrapError credential_read(std::string_view operation, CredentialRecordError source) {
  BootstrapError error = BootstrapError::of(Kind::CredentialRead);
  error.operation = operation;
  error.record = std::move(source);
  return error;
}

// The meaning of the two numbers depends on the kind: found and expected for a version, claimed
// and allocated for decrypted output, actual and limit for the command line. report_detail decides
// the order in which they are printed.
BootstrapError counted(Kind kind, std::uint64_t first, std::uint64_t second = 0) {
  BootstrapError error = BootstrapError::of(kind);
  error.first = first;
  error.second = second;
  return error;
}

BootstrapError report_write(runner::RunnerFrameError frame) {
  BootstrapError error = BootstrapError::of(Kind::ReportWrite);
  error.frame = std::move(frame);
  return error;
}

// The operating-system code of the first I/O error in the chain.
std::optional<std::uint32_t> io_chain_code(const BootstrapError& error) {
  // A record error holds either a refusal by the path check or an I/O error. The refusal has no
  // code to give and falls through to nullopt.
  if (error.record && !error.record->pinned) return error.record->io.code;
  if (error.io) return error.io->code;
  if (error.frame) {
    // Of the frame errors, these three come from reading or writing the pipe, and they have a
    // system code only if the operating system itself reported the failure.
    switch (error.frame->kind) {
      case runner::RunnerFrameError::Kind::LengthRead:
      case runner::RunnerFrameError::Kind::PayloadRead:
      case runner::RunnerFrameError::Kind::Write:
        if (error.frame->io_error.kind == runner::RunnerIoError::Kind::Os)
          return error.frame->io_error.code;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Holds the suspended instance from its start: unless released, it is
// terminated with 125; its handles are closed in every case.
class SuspendedRunnerGuard {
 public:
  explicit SuspendedRunnerGuard(win32::ProcessInformation process) : process_(std::move(process)) {}
  SuspendedRunnerGuard(const SuspendedRunnerGuard&) = delete;
  SuspendedRunnerGuard& operator=(const SuspendedRunnerGuard&) = delete;
  // The body runs before process_ is destroyed, so the handle is still open when the process is
  // terminated.
  ~SuspendedRunnerGuard() {
    if (!released_) (void)win32::TerminateProcess(process_.hProcess, kRunnerTerminationCode);
  }

  const win32::ProcessInformation& process() const { return process_; }
  // The runner's handles, no longer ended with the guard.
  win32::ProcessInformation release() {
    // Keeps the destructor from ending the process. The handles are moved out, so a reference
    // obtained from process() holds nothing usable afterwards.
    released_ = true;
    return std::move(process_);
  }

 private:
  win32::ProcessInformation process_;
  bool released_ = false;
};

std::optional<std::string> next_bootstrap_argument(std::span<const NativeString> arguments,
                                                   std::size_t index) {
  if (index >= arguments.size()) return std::nullopt;
  return arguments[index].to_utf8();
}

// The fields stand in the order of the command-line arguments, and the parser fills them by
// position.
struct BootstrapArguments {
  std::string report_pipe;
  std::uint32_t parent_process_id = 0;
  std::string credential_path;
  std::string credential_sha256;
  std::string account_name;
  std::string request_pipe;
  std::string response_pipe;
  std::string working_directory;
};

// Checks the full argument list before anything is opened. Every refusal is the same Arguments
// error, and it goes unreported, as there is no report pipe yet.
Result<BootstrapArguments, BootstrapError> read_bootstrap_arguments(
    std::span<const NativeString> arguments) {
  std::string texts[kBootstrapArgumentCount];
  for (std::size_t i = 0; i < kBootstrapArgumentCount; ++i) {
    auto text = next_bootstrap_argument(arguments, i);
    if (!text) return Err(BootstrapError::of(Kind::Arguments));
    texts[i] = std::move(*text);
  }
  // The loop above has proven that there are at least eight arguments; this refuses a ninth.
  if (arguments.size() > kBootstrapArgumentCount) return Err(BootstrapError::of(Kind::Arguments));
  std::optional<std::uint32_t> parent = parse_process_id(texts[1]);
  if (!parent) return Err(BootstrapError::of(Kind::Arguments));

  // Initialization is by position, so reordering the string fields of the struct would swap values
  // without a compile error.
  BootstrapArguments parsed{std::move(texts[0]), *parent,
                            std::move(texts[2]), std::move(texts[3]),
                            std::move(texts[4]), std::move(texts[5]),
                            std::move(texts[6]), std::move(texts[7])};
  // parse_process_id accepts "0", so zero is refused here. NULs are refused because Windows takes
  // these values as terminated strings and would see a shortened one. An empty account name,
  // digest or working directory passes at this point; an empty digest fails later, when its length
  // is compared.
  bool valid = !contains_nul(parsed.report_pipe) && parsed.parent_process_id != 0 &&
               !parsed.credential_path.empty() && !contains_nul(parsed.credential_path);
  for (const std::string* text :
       {&parsed.credential_sha256, &parsed.account_name, &parsed.request_pipe,
        &parsed.response_pipe, &parsed.working_directory}) {
    valid = valid && !contains_nul(*text);
  }
  valid = valid && parsed.report_pipe.size() >= kBootstrapPipePrefix.size() &&
          parsed.report_pipe.starts_with(kBootstrapPipePrefix);
  // The runner's two pipes must lie in the same namespace that open_runner_pipe demands, so a bad
  // name fails here, before a process is started for it.
  for (const std::string* pipe : {&parsed.request_pipe, &parsed.response_pipe}) {
    valid =
        valid && pipe->size() >= kRunnerPipePrefix.size() && pipe->starts_with(kRunnerPipePrefix);
  }
  if (!valid) return Err(BootstrapError::of(Kind::Arguments));
  return parsed;
}

// The server's process id is compared before a byte is written. On a mismatch the handle is closed
// on return and nothing is sent, so a stranger serving that name learns nothing of the outcome.
Result<win32::Handle, BootstrapError> open_report_pipe(const BootstrapArguments& arguments) {
  auto pipe = win32::CreateFileW(utf8_to_utf16(arguments.report_pipe), FILE_GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0);
  if (!pipe) return Err(BootstrapError::with_code(Kind::PipeOpen, pipe.error()));
  auto server = win32::GetNamedPipeServerProcessId(*pipe);
  if (!server) return Err(BootstrapError::with_code(Kind::PipeServerPid, server.error()));
  if (*server != arguments.parent_process_id) {
    return Err(BootstrapError::of(Kind::PipeServerMismatch));
  }
  return std::move(*pipe);
}

// Steps from the pinned record to the account's password in NUL-terminated
// UTF-16; every plaintext copy is a wiped secret buffer.
Result<SecretUtf16, BootstrapError> read_account_password(const BootstrapArguments& arguments) {
  NativeString path(arguments.credential_path);
  // Sharing for reading alone keeps others from opening the record for writing or deletion while
  // this handle is open.
  auto opened = open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ,
                                    /*require_directory=*/false, /*verify_final_path=*/true);
  if (!opened) {
    return Err(credential_read("open pinned credential record",
                               CredentialRecordError{std::move(opened).error(), {}}));
  }
  win32::Handle record = std::move(*opened);
  // Reading starts at the handle's current position, so it is set to the beginning to make the
  // digest cover the whole record.
  if (auto rewound = win32::SetFilePointerEx(record, 0, FILE_BEGIN); !rewound) {
    return Err(
        credential_read("rewind pinned credential record",
                        CredentialRecordError{std::nullopt, IoError::windows(rewound.error())}));
  }
  std::string bytes;
  std::uint8_t chunk[16384];
  // Reads until a call returns zero bytes, which marks the end of the file. The passwords in these
  // bytes are still encrypted, so an ordinary string holds them.
  for (;;) {
    auto read = win32::ReadFile(record, chunk);
    if (!read) {
      return Err(
          credential_read("read pinned credential record",
                          CredentialRecordError{std::nullopt, IoError::windows(read.error())}));
    }
    if (*read == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk), *read);
  }

  std::string digest = sha256_hex(bytes);
  // The digest may be given in either letter case. It is computed over the same buffer that is
  // decoded below, so both steps see identical bytes, and a record that does not match is never
  // decoded.
  if (digest.size() != arguments.credential_sha256.size() ||
      !ascii_case_insensitive_equals(digest, arguments.credential_sha256)) {
    return Err(BootstrapError::of(Kind::CredentialDigest));
  }
  auto decoded = decode_protected_credentials(bytes);
  if (!decoded) {
    BootstrapError error = BootstrapError::of(Kind::CredentialDecode);
    error.json = std::move(decoded).error();
    return Err(std::move(error));
  }
  const ProtectedCredentials& credentials = *decoded;
  if (credentials.version != kInstallationRecordVersion) {
    return Err(
        counted(Kind::CredentialVersionMismatch, credentials.version, kInstallationRecordVersion));
  }
  // Points into the decoded record, which has to outlive the decryption below. The account name
  // must match exactly, letter case included, and a name that is neither of the two is refused.
  const std::vector<std::uint8_t>* blob = nullptr;
  if (arguments.account_name == credentials.offline_name) {
    blob = &credentials.offline_password;
  } else if (arguments.account_name == credentials.online_name) {
    blob = &credentials.online_password;
  } else {
    return Err(BootstrapError::of(Kind::CredentialAccount));
  }

  QM_ASSIGN_OR_RETURN(SecretBytes plaintext, dpapi_unprotect(*blob));
  // A view of the secret buffer, so that no further copy of the plaintext arises.
  std::string_view utf8(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  // The logon takes the password as a terminated string, and an embedded NUL would cut it short.
  if (contains_nul(utf8)) return Err(BootstrapError::of(Kind::CredentialEncoding));
  std::optional<SecretUtf16> wide = to_secret_utf16(utf8);
  if (!wide) return Err(BootstrapError::of(Kind::CredentialEncoding));
  // The plaintext, the record and its handle go here; the buffers wipe
  // themselves over their content and their capacity.
  return std::move(*wide);
}

// Takes the password by value, so the caller is left without a usable copy once the runner has
// been started.
Result<win32::ProcessInformation, BootstrapError> start_suspended_runner(
    const BootstrapArguments& arguments, SecretUtf16 password) {
  // The runner is this very program, started again with two pipe names in place of the eight
  // bootstrap arguments.
  auto executable = win32::module_file_name(nullptr);
  if (!executable) {
    BootstrapError error = BootstrapError::of(Kind::RunnerPath);
    error.io = IoError::windows(executable.error());
    return Err(std::move(error));
  }
  if (!is_valid_utf16(*executable)) return Err(BootstrapError::of(Kind::RunnerPathEncoding));

  // The first element is the program's own name by convention; the two pipe names after it are the
  // arguments the runner sees.
  const std::u16string elements[] = {*executable, utf8_to_utf16(arguments.request_pipe),
                                     utf8_to_utf16(arguments.response_pipe)};
  std::u16string command_line = quote_command_line_arguments(elements);
  // Only the code of the nested error is carried on. For an error without one, such as
  // TokenUserInvalid, it is 0.
  auto caller = current_process_token_user_sid();
  if (!caller) return Err(BootstrapError::with_code(Kind::RunnerStart, caller.error().code));
  // Runs before the logon, so that these two conditions are reported as kinds of their own and not
  // as a bare Windows code.
  QM_RETURN_IF_ERROR(check_logon_start(*caller, command_line));
  // The secondary logon gives the runner, a console program, a console of
  // its own whatever the flags say ("CREATE_NEW_CONSOLE ... enabled by
  // default", CreateProcessWithLogonW): hidden, it shows no window on the
  // user's desktop that would end the launch when closed.
  win32::StartupInfo startup;  // cb 104
  // Without this flag Windows ignores wShowWindow.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  // The domain "." looks the account up on the local machine. The logon flags of 0 load no
  // profile, and the null environment gives the runner one made for its account instead of a copy
  // of this process's. The executable is named explicitly, so it is not searched for from the
  // command line. The converted strings are temporaries that live until the call returns.
  auto started = win32::CreateProcessWithLogonW(
      utf8_to_utf16(arguments.account_name), std::u16string_view(u"."), password.view(), 0,
      std::u16string_view(*executable), command_line, kRunnerCreationFlags, nullptr,
      std::u16string_view(utf8_to_utf16(arguments.working_directory)), startup);
  // The password is wiped on both paths before anything else happens.
  password = SecretUtf16();
  // The result already holds the error code, so wiping the password first cannot change it.
  if (!started) return Err(BootstrapError::with_code(Kind::RunnerStart, started.error()));
  // A call that succeeds must still yield both handles and a nonzero id, because the report to the
  // parent needs all three.
  if (!started->hProcess.valid() || !started->hThread.valid() || started->dwProcessId == 0) {
    // Dropping the information closes whichever handles it holds.
    return Err(BootstrapError::of(Kind::RunnerInformation));
  }
  return std::move(*started);
}

}  // namespace

// Lists the logon SIDs among a token's groups as text. An empty list is a valid result here and is
// judged by the caller; a malformed buffer is an error.
Result<std::vector<std::string>, BootstrapError> token_logon_sids(const win32::Handle& token) {
  win32::DWORD needed = 0;
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
  // it sets the needed size. Any other outcome is an error.
  auto probe = win32::GetTokenInformation(token, win32::TokenGroups, {}, &needed);
  win32::DWORD probe_code = probe ? win32::GetLastError() : probe.error();
  if (probe_code != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return Err(BootstrapError::with_code(Kind::RunnerToken, probe_code));
  }
  std::vector<std::uint8_t> buffer(needed, 0);
  win32::DWORD returned = 0;
  if (auto read = win32::GetTokenInformation(token, win32::TokenGroups, buffer, &returned); !read) {
    return Err(BootstrapError::with_code(Kind::RunnerToken, read.error()));
  }
  // The parsing below stays within what the second call filled in, even if that is less than was
  // allocated.
  std::size_t usable = std::min<std::size_t>(returned, buffer.size());
  if (usable < 8) return Err(BootstrapError::of(Kind::RunnerLogonSid));
  win32::DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  // The entries of 16 bytes start at offset 8, after the 4-byte count and its padding. With 104
  // usable bytes there is room for (104 - 8) / 16 = 6 entries, so a count of 7 is refused before
  // the loop could read past the end.
  if ((usable - 8) / 16 < count) return Err(BootstrapError::of(Kind::RunnerLogonSid));

  std::vector<std::string> sids;
  for (win32::DWORD i = 0; i < count; ++i) {
    win32::SID_AND_ATTRIBUTES group;
    std::memcpy(&group, buffer.data() + 8 + 16 * std::size_t{i}, sizeof group);
    // The logon mark consists of more than one bit, so the masked value is compared with the whole
    // mask; a test for nonzero would also accept a group with just one of them.
    if ((group.Attributes & SE_GROUP_LOGON_ID) != SE_GROUP_LOGON_ID) continue;
    // Must come before the subtraction below, which has a meaning only for a pointer into this
    // buffer.
    if (!sid_within_buffer(buffer.data(), usable, group.Sid)) {
      return Err(BootstrapError::of(Kind::RunnerLogonSid));
    }
    std::size_t offset = static_cast<const std::uint8_t*>(group.Sid) - buffer.data();
    char16_t* text = nullptr;
    // The view ends with the usable bytes, so the conversion is told how much data follows the
    // SID's start.
    if (auto converted = win32::ConvertSidToStringSidW(
            win32::SecurityView(buffer.data() + offset, usable - offset), &text);
        !converted) {
      return Err(BootstrapError::with_code(Kind::RunnerToken, converted.error()));
    }
    std::optional<std::string> sid = local_wide_string_to_string(text);
    if (!sid) return Err(BootstrapError::of(Kind::RunnerLogonSid));
    sids.push_back(std::move(*sid));
  }
  return sids;
}

namespace {

// The SID the host gives the runner's pipes: the runner's logon SID, one of
// its own logon. The secondary logon may give the new token its caller's
// logon SID instead of a new one, or besides it (its documentation leaves
// that open): the caller's, this bootstrap's own and the host's, is never
// the runner's, as every process of the host's session holds it. With none
// of its own left the runner's account SID serves, the narrowest it holds;
// the pipe's client process id is checked at its connection all the same.
Result<std::string, BootstrapError> runner_logon_sid(const win32::Handle& process) {
  auto token = win32::OpenProcessToken(process, TOKEN_QUERY);
  if (!token) return Err(BootstrapError::with_code(Kind::RunnerToken, token.error()));
  auto own_token = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
  if (!own_token) return Err(BootstrapError::with_code(Kind::RunnerToken, own_token.error()));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> caller, token_logon_sids(*own_token));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> sids, token_logon_sids(*token));
  // A token without any logon SID is an error, unlike one whose logon SIDs all belong to the
  // caller, which falls back to the account below. That is why this test precedes the removal.
  if (sids.empty()) return Err(BootstrapError::of(Kind::RunnerLogonSid));
  std::erase_if(sids, [&](const std::string& sid) {
    return std::any_of(caller.begin(), caller.end(), [&](const std::string& held) {
      return ascii_case_insensitive_equals(held, sid);
    });
  });
  // If the caller holds A, a runner with A and B yields B, a runner with A alone yields its
  // account SID, and a runner with B and C is refused, since nothing tells which of the two to
  // use.
  if (sids.size() > 1) return Err(BootstrapError::of(Kind::RunnerLogonSid));
  if (sids.size() == 1) return std::move(sids.front());
  auto account = identity_token_user_sid(*token);
  if (!account) return Err(BootstrapError::with_code(Kind::RunnerToken, account.error().code));
  return std::move(*account);
}

// Places one handle into the parent, opened for PROCESS_DUP_HANDLE, with the
// same access.
Result<runner::RunnerHandleValue, BootstrapError> transfer_to_parent(const win32::Handle& parent,
                                                                     const win32::Handle& handle) {
  // The returned value is an entry in the parent's handle table. It means nothing in this process
  // and cannot be closed here like an ordinary handle.
  auto value = win32::DuplicateHandle(win32::GetCurrentProcess(), handle, parent, 0, false,
                                      DUPLICATE_SAME_ACCESS);
  if (!value) return Err(BootstrapError::with_code(Kind::RunnerHandleDuplicate, value.error()));
  if (*value == 0) return Err(BootstrapError::of(Kind::RunnerInformation));
  return runner::RunnerHandleValue{*value};
}

// Steps after the report pipe is open: the error, if any, is reported.
Result<void, BootstrapError> start_and_report(const BootstrapArguments& arguments,
                                              const win32::Handle& report_pipe) {
  QM_ASSIGN_OR_RETURN(SecretUtf16 password, read_account_password(arguments));
  QM_ASSIGN_OR_RETURN(win32::ProcessInformation started,
                      start_suspended_runner(arguments, std::move(password)));
  // From here on each early return terminates the suspended runner, so no step below needs cleanup
  // of its own.
  SuspendedRunnerGuard guard(std::move(started));
  const win32::ProcessInformation& runner = guard.process();

  QM_ASSIGN_OR_RETURN(std::string logon_sid, runner_logon_sid(runner.hProcess));
  // Opened with the one right that duplication needs. This id has already been matched against the
  // server of the report pipe.
  auto parent = win32::OpenProcess(PROCESS_DUP_HANDLE, false, arguments.parent_process_id);
  if (!parent) return Err(BootstrapError::of(Kind::ParentProcess));
  // If a later step fails, copies already made stay in the parent, but they then refer to a
  // terminated process.
  QM_ASSIGN_OR_RETURN(runner::RunnerHandleValue process_value,
                      transfer_to_parent(*parent, runner.hProcess));
  QM_ASSIGN_OR_RETURN(runner::RunnerHandleValue thread_value,
                      transfer_to_parent(*parent, runner.hThread));
  runner::RunnerMessage::BootstrapRunner report{runner.dwProcessId, process_value, thread_value,
                                                std::move(logon_sid)};
  // Written while the guard still holds the runner. If the parent cannot be told about the
  // process, it must not be left behind suspended, with nobody to resume or end it.
  if (auto written = runner::write_runner_frame(report_pipe, std::move(report)); !written) {
    return Err(report_write(std::move(written).error()));
  }
  // The instance stays suspended, owned by the parent through its handles.
  // Ours stay open until the bootstrap ends, which it does next: closing a
  // handle of a child still running starts a thread to reap it, which the
  // exit would only end again.
  static auto* kept = new std::vector<win32::ProcessInformation>();
  kept->push_back(guard.release());
  return {};
}

}  // namespace

std::string CredentialRecordError::display() const {
  if (pinned) return "pinned credential validation failed: " + pinned->message();
  return "credential record I/O failed: " + io.message();
}

std::string_view BootstrapError::variant_name() const { return row_of(kind).name; }

// Kinds with a Windows code print it in parentheses, for example RunnerStart(5). ReportWrite nests
// its frame error, and the others show their name alone, even if they hold further fields.
std::string BootstrapError::debug() const {
  std::string name(variant_name());
  switch (kind) {
    case Kind::PipeOpen:
    case Kind::PipeServerPid:
    case Kind::CredentialDecrypt:
    case Kind::RunnerStart:
    case Kind::RunnerToken:
    case Kind::RunnerHandleDuplicate:
      return name + "(" + std::to_string(code) + ")";
    case Kind::ReportWrite:
      return name + " { source: " + (frame ? frame->debug() : std::string()) + " }";
    default:
      return name;
  }
}

namespace {

// The reported text: the row's, filled with the kind's fields.
std::string report_detail(const BootstrapError& error) {
  std::string_view text = row_of(error.kind).text;
  auto number = [](std::uint64_t value) { return std::to_string(value); };
  switch (error.kind) {
    case Kind::CredentialRead:
      return fill(text, {error.operation, error.record ? error.record->display() : std::string()});
    case Kind::CredentialDecode:
      return fill(text, {error.json ? error.json->display() : std::string()});
    // The version found is in first and the expected one in second; the text takes the expected
    // version first.
    case Kind::CredentialVersionMismatch:
      return fill(text, {number(error.second), number(error.first)});
    case Kind::CredentialOutputInvalid:
    case Kind::RunnerCommandLineTooLong:
      return fill(text, {number(error.first), number(error.second)});
    case Kind::CredentialInputTooLarge:
      return fill(text, {number(error.first)});
    case Kind::RunnerPath:
      return fill(text, {error.io ? error.io->message() : std::string()});
    case Kind::ReportWrite:
      return fill(text, {error.frame ? error.frame->display() : std::string()});
    default:
      // A row without text falls back to the debug form, so the parent still receives the name
      // and, where there is one, the code.
      return text.empty() ? error.debug() : std::string(text);
  }
}

}  // namespace

runner::WindowsRunnerFailure BootstrapError::failure() const {
  const Row& row = row_of(kind);
  std::optional<std::uint32_t> native;
  // The row decides whether a code is sent. Under Code the field goes out as it is, even when it
  // is 0; under Chain there may be none.
  if (row.native == Native::Code) native = code;
  if (row.native == Native::Chain) native = io_chain_code(*this);
  return runner::WindowsRunnerFailure{row.stage, row.code, native, report_detail(*this)};
}

// "You cannot call CreateProcessWithLogonW from a process that is running
// under the "LocalSystem" account, because the function uses the logon SID
// in the caller token, and the token for the "LocalSystem" account does not
// contain this SID"; and of lpCommandLine: "The maximum length of this
// string is 1024 characters"
// (https://learn.microsoft.com/en-us/windows/win32/api/winbase/nf-winbase-createprocesswithlogonw).
Result<void, BootstrapError> check_logon_start(std::string_view caller_sid,
                                               std::u16string_view command_line) {
  if (ascii_case_insensitive_equals(caller_sid, "S-1-5-18")) {
    return Err(BootstrapError::of(Kind::RunnerStartAsLocalSystem));
  }
  // The limit includes the terminating NUL. With a limit of 1024, a line of 1023 characters passes
  // and one of 1024 is refused, with 1025 reported as its length.
  if (command_line.size() + 1 > kLogonCommandLineLimit) {
    BootstrapError error = BootstrapError::of(Kind::RunnerCommandLineTooLong);
    error.first = command_line.size() + 1;
    error.second = kLogonCommandLineLimit;
    return Err(std::move(error));
  }
  return {};
}

bool contains_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

// Reads a decimal number with at most one leading plus: "+7" gives 7, while "++7", "-7", "" and
// "+" give nothing. Zero is returned as a value and is left for the caller to refuse.
std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is below 2^32 before the next multiplication and
    // cannot overflow 64 bits. 4294967295 passes and 4294967296 does not.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Takes over the block in output and gives it back through local_free on both paths that have one.
// The size Windows claims is compared with the size of the allocation before anything is copied.
Result<SecretBytes, BootstrapError> take_unprotected_output(
    const win32::DATA_BLOB& output, FunctionRef<win32::HLOCAL(win32::HLOCAL)> local_free) {
  if (output.cbData != 0 && output.pbData == nullptr) {
    return Err(BootstrapError::with_code(Kind::CredentialDecrypt, ERROR_INVALID_DATA));
  }
  std::size_t allocated = 0;
  if (output.pbData != nullptr) {
    auto size = win32::LocalSize(output.pbData);
    // A size that cannot be determined counts as 0, so any claimed length above zero is then
    // refused.
    allocated = size ? *size : 0;
  }
  // With 32 bytes claimed and 16 allocated, 16 are wiped and the error carries both numbers. The
  // pointer is not null in this branch: a null one has passed the first check with a length of 0,
  // and 0 < 0 is false.
  if (allocated < output.cbData) {
    // Wiped over what is known to be there before it goes back.
    detail::wipe_secret(output.pbData, allocated);
    (void)local_free(output.pbData);
    return Err(counted(Kind::CredentialOutputInvalid, output.cbData, allocated));
  }
  SecretBytes plaintext(output.cbData);
  (void)plaintext.append(std::basic_string_view<std::uint8_t>(output.pbData, output.cbData));
  if (output.pbData != nullptr) {
    // Done after the copy and before the block is freed, because freeing does not clear the
    // password from memory.
    detail::wipe_secret(output.pbData, output.cbData);
    (void)local_free(output.pbData);
  }
  return plaintext;
}

Result<SecretBytes, BootstrapError> dpapi_unprotect(std::span<const std::uint8_t> blob) {
  // The blob's length field has 32 bits, so the cast below would cut a larger size down to its
  // remainder and pass on the wrong length.
  if (blob.size() > std::numeric_limits<win32::DWORD>::max()) {
    return Err(counted(Kind::CredentialInputTooLarge, blob.size()));
  }
  // The structure has no const pointer, hence the cast; the call reads its input and does not
  // change it.
  win32::DATA_BLOB input{static_cast<win32::DWORD>(blob.size()),
                         const_cast<win32::BYTE*>(blob.data())};
  win32::DATA_BLOB output{};
  // With UI forbidden, the call fails where it would otherwise show a prompt that nobody could
  // answer. No extra entropy is passed, so the password must have been protected without any.
  if (auto unprotected = win32::CryptUnprotectData(input, nullptr, nullptr, nullptr, nullptr,
                                                   CRYPTPROTECT_UI_FORBIDDEN, output);
      !unprotected) {
    return Err(BootstrapError::with_code(Kind::CredentialDecrypt, unprotected.error()));
  }
  return take_unprotected_output(output,
                                 [](win32::HLOCAL block) { return win32::LocalFree(block); });
}

// The outcome tells the caller whether the parent already knows the result. Only Unreported
// carries an error, because in the other two cases the parent has received a frame.
BootstrapOutcome run_bootstrap(std::span<const NativeString> arguments) {
  auto unreported = [](BootstrapError error) {
    return BootstrapOutcome{BootstrapOutcome::Kind::Unreported, std::move(error)};
  };
  auto parsed = read_bootstrap_arguments(arguments);
  if (!parsed) return unreported(std::move(parsed).error());
  auto report_pipe = open_report_pipe(*parsed);
  if (!report_pipe) return unreported(std::move(report_pipe).error());

  auto done = start_and_report(*parsed, *report_pipe);
  if (done) return BootstrapOutcome{BootstrapOutcome::Kind::RunnerReported, std::nullopt};
  // This also runs when writing the success report has failed, so the same pipe is tried a second
  // time. If that fails too, the error returned is the one from this write, not the original.
  if (auto written = runner::write_runner_frame(
          *report_pipe, runner::RunnerMessage::Failed{done.error().failure()});
      !written) {
    return unreported(report_write(std::move(written).error()));
  }
  return BootstrapOutcome{BootstrapOutcome::Kind::FailureReported, std::nullopt};
}

}  // namespace quillmere::windows::runner_program
