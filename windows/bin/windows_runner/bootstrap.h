// Bootstrap mode: the first instance of the runner, running as the host
// application's user, restarts itself as the sandbox account named on its
// command line, suspended, and hands the new process's handles to the parent
// that serves the report pipe. Eight arguments, checked before anything is
// opened; from the report pipe on, every failure is reported on it.
//
//   BootstrapOutcome outcome = run_bootstrap(arguments_after_the_switch);
//   outcome.kind == BootstrapOutcome::Kind::RunnerReported  // exit 0
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_list.h"
#include "base/function_ref.h"
#include "base/json.h"
#include "base/native_string.h"
#include "base/result.h"
#include "base/secret.h"
#include "win32/error.h"
#include "win32/memory.h"
#include "win32/protect.h"
#include "windows/contract/io_error.h"
#include "windows/contract/protected_path_error.h"
#include "windows/runner/protocol.h"

namespace quillmere::windows::runner_program {

inline constexpr std::string_view kBootstrapSwitch = "--quillmere-bootstrap";
inline constexpr std::string_view kBootstrapPipePrefix = "\\\\.\\pipe\\Quillmere-bootstrap-";

// The source of a failed read of the pinned credential record.
struct CredentialRecordError {
  std::optional<ProtectedPathError> pinned;  // the protected open refused
  IoError io;                                // otherwise: the I/O error
  // "pinned credential validation failed: {}" or "credential record I/O failed: {}".
  std::string display() const;
};

// The kinds, one row each: the name; the stage, the code and the source of
// the native code (None; Code: the Windows code; Chain: the first I/O
// error's) of the failure the runner reports; the text of that report, its
// "{}" filled by the kind's fields. An empty text: a failure raised before
// the report pipe is open, never reported, whose record shows the debug form.
#define QM_BOOTSTRAP_ERROR_KINDS(X)                                                              \
  X(Arguments, Authentication, ManifestPath, None, "")                                           \
  X(ParentProcess, Authentication, ParentIdentityHandle, None,                                   \
    "bootstrap parent process handle was invalid")                                               \
  X(PipeOpen, Authentication, ManifestPath, None, "")                                            \
  X(PipeServerPid, Authentication, ManifestPath, None, "")                                       \
  X(PipeServerMismatch, Authentication, ManifestPath, None, "")                                  \
  X(CredentialRead, Authentication, BootstrapCredentialRead, Chain, "{}: {}")                    \
  X(CredentialDigest, Authentication, BootstrapCredentialDigest, None,                           \
    "bootstrap credential digest differed from verified setup state")                            \
  X(CredentialDecode, Authentication, BootstrapCredentialDecode, None,                           \
    "bootstrap rejected the pinned credential record: {}")                                       \
  X(CredentialVersionMismatch, Authentication, BootstrapCredentialDecode, None,                  \
    "bootstrap credential record version mismatch: expected version {}, found {}")               \
  X(CredentialOutputInvalid, Authentication, BootstrapCredentialDecode, None,                    \
    "bootstrap DPAPI output length exceeded its allocated buffer: declared {} bytes, allocated " \
    "{} bytes")                                                                                  \
  X(CredentialInputTooLarge, Authentication, BootstrapCredentialDecode, None,                    \
    "bootstrap credential exceeds the DPAPI input limit: {} bytes")                              \
  X(CredentialAccount, Authentication, BootstrapCredentialDecode, None,                          \
    "bootstrap credential record has no matching sandbox account")                               \
  X(CredentialDecrypt, Authentication, BootstrapCredentialDecrypt, Code,                         \
    "Windows DPAPI could not decrypt the pinned credential record")                              \
  X(CredentialEncoding, Authentication, BootstrapCredentialDecode, None,                         \
    "bootstrap credential plaintext has invalid encoding")                                       \
  X(RunnerPath, Authentication, ManifestPath, Chain,                                             \
    "bootstrap could not resolve the installed runner path: {}")                                 \
  X(RunnerPathEncoding, Authentication, ManifestPath, None,                                      \
    "installed runner path is not valid Unicode")                                                \
  X(RunnerStart, Process, BootstrapRunnerStart, Code,                                            \
    "bootstrap could not start the suspended sandbox runner")                                    \
  X(RunnerInformation, Process, BootstrapRunnerMetadata, None,                                   \
    "bootstrap received invalid suspended-runner metadata")                                      \
  X(RunnerToken, Process, BootstrapRunnerMetadata, Code,                                         \
    "bootstrap could not inspect the suspended runner token")                                    \
  X(RunnerLogonSid, Process, BootstrapRunnerMetadata, None,                                      \
    "bootstrap received invalid suspended-runner metadata")                                      \
  X(RunnerHandleDuplicate, Process, BootstrapHandleTransfer, Code,                               \
    "bootstrap could not transfer suspended-runner authority")                                   \
  X(ReportWrite, Process, ResponseFrame, Chain,                                                  \
    "bootstrap could not report suspended-runner metadata: {}")                                  \
  X(RunnerStartAsLocalSystem, Process, BootstrapRunnerStart, None,                               \
    "a host running as LocalSystem cannot start the sandbox runner: "                            \
    "CreateProcessWithLogonW needs a caller with a logon SID; run the host as a user")           \
  X(RunnerCommandLineTooLong, Process, BootstrapRunnerStart, None,                               \
    "the sandbox runner command line of {} characters exceeds the {} "                           \
    "CreateProcessWithLogonW takes; install to a shorter path")

struct BootstrapError {
  enum class Kind : std::uint8_t { QM_BOOTSTRAP_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::Arguments;
  // PipeOpen, PipeServerPid, CredentialDecrypt, RunnerStart, RunnerToken,
  // RunnerHandleDuplicate.
  win32::DWORD code = 0;
  // CredentialRead: the step ("open pinned credential record") and its source.
  std::string_view operation;
  std::optional<CredentialRecordError> record;
  // CredentialDecode.
  std::optional<json::Error> json;
  // CredentialVersionMismatch (actual, expected), CredentialOutputInvalid
  // (declared, allocated), CredentialInputTooLarge (actual),
  // RunnerCommandLineTooLong (its length in UTF-16 units, the limit).
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // RunnerPath.
  std::optional<IoError> io;
  // ReportWrite.
  std::optional<runner::RunnerFrameError> frame;

  static BootstrapError of(Kind kind) {
    BootstrapError error;
    error.kind = kind;
    return error;
  }
  static BootstrapError with_code(Kind kind, win32::DWORD code) {
    BootstrapError error = of(kind);
    error.code = code;
    return error;
  }

  std::string_view variant_name() const;
  // The debug form standard error shows: `Arguments`, `PipeOpen(2)`,
  // `ReportWrite { source: Write(...) }`.
  std::string debug() const;
  // The failed frame's record: detail, stage, code and native code.
  runner::WindowsRunnerFailure failure() const;
};

struct BootstrapOutcome {
  enum class Kind : std::uint8_t { RunnerReported, FailureReported, Unreported };
  Kind kind = Kind::Unreported;
  std::optional<BootstrapError> error;  // Unreported only
};

// The arguments after the switch.
BootstrapOutcome run_bootstrap(std::span<const NativeString> arguments);

// CreateProcessWithLogonW's refusals, made before the call: a caller running
// as LocalSystem (whose token holds no logon SID the call could use) and a
// command line longer than the call takes (1,024 characters, its NUL
// counted).
inline constexpr std::size_t kLogonCommandLineLimit = 1024;
Result<void, BootstrapError> check_logon_start(std::string_view caller_sid,
                                               std::u16string_view command_line);

// The texts of the token's groups marked SE_GROUP_LOGON_ID (TOKEN_QUERY),
// each SID proven to lie inside the record.
Result<std::vector<std::string>, BootstrapError> token_logon_sids(const win32::Handle& token);

// Whether the bytes hold a NUL.
bool contains_nul(std::string_view bytes);

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The runner's own data-protection unwrap: the plaintext, with every
// refusal in the bootstrap's vocabulary. The output block is wiped before
// it is released, on every path.
Result<SecretBytes, BootstrapError> dpapi_unprotect(std::span<const std::uint8_t> blob);
// The checks and the release of what CryptUnprotectData handed out;
// `local_free` releases the block (LocalFree, or a test's probe).
Result<SecretBytes, BootstrapError> take_unprotected_output(
    const win32::DATA_BLOB& output, FunctionRef<win32::HLOCAL(win32::HLOCAL)> local_free);

}  // namespace quillmere::windows::runner_program
