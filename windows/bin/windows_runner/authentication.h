// What the runner proves before it answers a single frame: that its pipes
// lie in the runner namespace, that the executable it runs from is the
// protected installation its manifest records, and that the process serving
// both pipes is the parent that sent its identity, running as the setup
// owner, while the runner itself runs as one of the installation's two
// sandbox accounts.
//
//   QM_ASSIGN_OR_RETURN(RunnerManifest manifest, verify_installed_manifest());
//   QM_ASSIGN_OR_RETURN(AuthenticatedRunnerAccount account,
//                       authenticate_parent(manifest, request, response, parent, token));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_list.h"
#include "base/native_string.h"
#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "windows/runner/records.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows::runner_program {

inline constexpr std::string_view kRunnerProgramName = "quillmere-windows-command-runner.exe";
inline constexpr std::string_view kRunnerPipePrefix = "\\\\.\\pipe\\Quillmere-runner-";
inline constexpr std::string_view kRunnerManifestFileName = "runner-manifest.json";

// Read: the request pipe (the runner reads requests); Write: the response pipe.
enum class PipeDirection : std::uint8_t { Read, Write };
std::string_view name_of(PipeDirection direction);

// The kinds, one row each: the name, the text ("{}" takes the payload in
// its order), the failure code the runner reports at stage Authentication,
// whether the Windows code travels as the native code, and the exit code
// when the failure cannot be reported (127 for PipeOpenFailed means 127
// plus the direction).
#define QM_RUNNER_AUTHENTICATION_ERROR_KINDS(X)                                                    \
  X(PipeArgumentsMissing, "authenticated request and response pipe arguments are required",        \
    RequestFrame, false, 125)                                                                      \
  X(UnexpectedArgument, "unexpected command-runner argument", RequestFrame, false, 125)            \
  X(PipeArgumentNotUnicode, "named-pipe argument is not valid Unicode", RequestFrame, false, 125)  \
  X(PipeOutsideNamespace, "named-pipe argument is outside the Quillmere runner namespace",         \
    RequestFrame, false, 125)                                                                      \
  X(ExecutableLocate, "failed to locate the running command-runner executable: {}", ManifestPath,  \
    false, 126)                                                                                    \
  X(ExecutableNoParent, "running command-runner executable has no parent directory", ManifestPath, \
    false, 126)                                                                                    \
  X(ManifestNotAdjacent,                                                                           \
    "protected command-runner manifest is not adjacent to the running executable",                 \
    InstalledResourceSecurity, false, 126)                                                         \
  X(ManifestReadFailed, "failed to read the protected command-runner manifest: {}",                \
    InstalledResourceRead, false, 126)                                                             \
  X(ExecutableReadFailed, "failed to read the installed command-runner executable: {}",            \
    InstalledResourceRead, false, 126)                                                             \
  X(ManifestDecodeFailed, "failed to decode the protected command-runner manifest: {}",            \
    ManifestDecode, false, 126)                                                                    \
  X(ManifestVersionMismatch, "command-runner manifest version mismatch", ManifestDecode, false,    \
    126)                                                                                           \
  X(ManifestNamesNotDerived,                                                                       \
    "command-runner manifest account names are not derived from its setup owner", ManifestDecode,  \
    false, 126)                                                                                    \
  X(ResourceSecurity, "installed command-runner resource security verification failed: {}",        \
    InstalledResourceSecurity, false, 126)                                                         \
  X(ExecutableDigestMismatch,                                                                      \
    "running command-runner executable digest differs from its protected manifest",                \
    RunnerDigestMismatch, false, 126)                                                              \
  X(PipeOpenFailed, "failed to open the {} command-runner pipe: Windows error {}", PipeOpen, true, \
    127)                                                                                           \
  X(PipeServerPidQuery, "failed to query the {} pipe server PID: Windows error {}",                \
    PipeServerMismatch, true, 129)                                                                 \
  X(PipeServersDiffer, "request and response pipes belong to different server processes",          \
    PipeServerMismatch, false, 129)                                                                \
  X(ParentIdentityReadFailed, "the parent identity bootstrap frame could not be read: {}",         \
    ParentIdentityFrame, false, 129)                                                               \
  X(ParentIdentityExpected, "expected a parent identity bootstrap frame, received {}",             \
    ParentIdentityFrame, false, 129)                                                               \
  X(ParentProcessHandleInvalid,                                                                    \
    "the parent identity bootstrap frame contains an invalid process handle: Windows error {}",    \
    ParentIdentityHandle, true, 129)                                                               \
  X(ParentProcessIdMismatch, "the parent identity handle PID {} differs from pipe server PID {}",  \
    ParentIdentityHandle, false, 129)                                                              \
  X(ParentTokenUnreadable,                                                                         \
    "the parent identity bootstrap frame contains an unreadable token handle: Windows error {}",   \
    ParentIdentityToken, true, 129)                                                                \
  X(PipeServerPidZero, "Windows returned an invalid zero pipe-server PID", PipeServerMismatch,     \
    false, 129)                                                                                    \
  X(RunnerTokenOpenFailed,                                                                         \
    "failed to open the command-runner token for identity verification: Windows error {}",         \
    RunnerTokenOpen, true, 129)                                                                    \
  X(TokenUserReadFailed, "failed to read a process token user SID: Windows error {}",              \
    RunnerTokenOpen, true, 129)                                                                    \
  X(TokenUserInvalid, "Windows returned an invalid process token user record", RunnerTokenOpen,    \
    false, 129)                                                                                    \
  X(TokenUserFormatFailed, "failed to format a process token user SID: Windows error {}",          \
    RunnerTokenOpen, true, 129)                                                                    \
  X(NotSandboxAccount, "command runner is not executing as a provisioned sandbox account",         \
    RunnerAccountMismatch, false, 129)                                                             \
  X(ServerNotSetupOwner, "pipe server process is not executing as the setup owner",                \
    ServerOwnerMismatch, false, 129)

struct RunnerAuthenticationError {
  enum class Kind : std::uint8_t { QM_RUNNER_AUTHENTICATION_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::PipeArgumentsMissing;
  // PipeOpenFailed, PipeServerPidQuery, PipeServerPidZero.
  PipeDirection direction = PipeDirection::Read;
  // The Windows code of the variants that carry one.
  win32::DWORD code = 0;
  // ParentProcessIdMismatch: the handle's process id and the pipe server's.
  win32::DWORD handle_process_id = 0;
  win32::DWORD server_process_id = 0;
  // The display text of the nested error (I/O, JSON, installed resource,
  // frame error), or the wire tag of ParentIdentityExpected.
  std::string source;

  static RunnerAuthenticationError of(Kind kind) {
    RunnerAuthenticationError error;
    error.kind = kind;
    return error;
  }
  static RunnerAuthenticationError with_code(Kind kind, win32::DWORD code) {
    RunnerAuthenticationError error = of(kind);
    error.code = code;
    return error;
  }
  static RunnerAuthenticationError with_source(Kind kind, std::string source) {
    RunnerAuthenticationError error = of(kind);
    error.source = std::move(source);
    return error;
  }
  static RunnerAuthenticationError pipe(Kind kind, PipeDirection direction, win32::DWORD code = 0) {
    RunnerAuthenticationError error = with_code(kind, code);
    error.direction = direction;
    return error;
  }

  std::string_view variant_name() const;
  std::string display() const;
  runner::RunnerFailureCode failure_code() const;
  // The Windows code, for the variants whose code travels as the native code.
  std::optional<std::uint32_t> native_code() const;
  // The exit code when the failure cannot be reported: 125 to 129.
  std::uint32_t exit_category() const;
  // Stage Authentication, the variant's code, native code and display text.
  runner::WindowsRunnerFailure failure() const;

  friend bool operator==(const RunnerAuthenticationError&,
                         const RunnerAuthenticationError&) = default;
};

template <class T>
using AuthenticationResult = Result<T, RunnerAuthenticationError>;

// The account the runner runs as and its SID as the manifest spells it.
struct AuthenticatedRunnerAccount {
  runner::SandboxAccountKind account = runner::SandboxAccountKind::Offline;
  std::string sid;
  friend bool operator==(const AuthenticatedRunnerAccount&,
                         const AuthenticatedRunnerAccount&) = default;
};

// The name must start with the runner prefix (case-sensitive, at least its
// 26 bytes) and hold no NUL; then CreateFileW with the direction's access.
AuthenticationResult<win32::Handle> open_runner_pipe(const NativeString& name,
                                                     PipeDirection direction);

// The manifest beside the running executable, proven adjacent, derived from
// its owner, protected, and naming the executable's digest.
AuthenticationResult<RunnerManifest> verify_installed_manifest();
// The same for an executable at `executable_path` (the running one above).
AuthenticationResult<RunnerManifest> verify_installed_manifest_at(
    const NativeString& executable_path);

// Both pipes served by the process of `parent_process`, whose token's user
// is the setup owner; the runner itself one of the two sandbox accounts.
AuthenticationResult<AuthenticatedRunnerAccount> authenticate_parent(
    const RunnerManifest& manifest, const win32::Handle& request_pipe,
    const win32::Handle& response_pipe, const win32::Handle& parent_process,
    const win32::Handle& parent_token);

// A token's user SID as text: TokenUserReadFailed, TokenUserInvalid or
// TokenUserFormatFailed.
AuthenticationResult<std::string> identity_token_user_sid(const win32::Handle& token);
// The runner's own user SID; RunnerTokenOpenFailed as well.
AuthenticationResult<std::string> current_process_token_user_sid();

// Whether a SID at `sid` lies wholly inside the buffer: it starts at or
// after the buffer's start, and its 8-byte fixed part and the 4 bytes of
// each sub-authority its second byte counts end inside it.
bool sid_within_buffer(const std::uint8_t* buffer, std::size_t length, const void* sid);

}  // namespace quillmere::windows::runner_program
