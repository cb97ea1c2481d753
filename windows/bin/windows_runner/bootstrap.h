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

namespace quillmere::windows::runner {

inline constexpr std::string_view kBootstrapSwitch = "--quillmere-bootstrap";
inline constexpr std::string_view kBootstrapPipePrefix = "\\\\.\\pipe\\Quillmere-bootstrap-";

// The source of a failed read of the pinned credential record.
struct CredentialRecordError {
  std::optional<ProtectedPathError> pinned;  // the protected open refused
  IoError io;                                // otherwise: the I/O error
  // "pinned credential validation failed: {}" or "credential record I/O failed: {}".
  std::string display() const;
};

struct BootstrapError {
  enum class Kind : std::uint8_t {
    Arguments,
    ParentProcess,
    PipeOpen,
    PipeServerPid,
    PipeServerMismatch,
    CredentialRead,
    CredentialDigest,
    CredentialDecode,
    CredentialVersionMismatch,
    CredentialOutputInvalid,
    CredentialInputTooLarge,
    CredentialAccount,
    CredentialDecrypt,
    CredentialEncoding,
    RunnerPath,
    RunnerPathEncoding,
    RunnerStart,
    RunnerInformation,
    RunnerToken,
    RunnerLogonSid,
    RunnerHandleDuplicate,
    ReportWrite,
    RunnerStartAsLocalSystem,
    RunnerCommandLineTooLong,
  };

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
  std::optional<RunnerFrameError> frame;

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
  WindowsRunnerFailure failure() const;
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

}  // namespace quillmere::windows::runner
