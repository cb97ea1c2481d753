// Every kind of the runner program's own error vocabularies, rendered with
// one set of sample fields: its name, its text, and the failure record the
// runner reports for it (stage, code, native code), so that a text or a
// mapping that changes, or a kind that moves, shows here.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "win32/error.h"
#include "windows/bin/windows_runner/authentication.h"
#include "windows/bin/windows_runner/bootstrap.h"
#include "windows/bin/windows_runner/private_desktop.h"
#include "windows/bin/windows_runner/restricted_launch.h"
#include "windows/bin/windows_runner/restricted_token.h"

namespace quillmere::windows::runner_program {
namespace {

// A text written from the line after its opening delimiter on.
std::string block(std::string_view text) { return std::string(text.substr(1)); }

// One line per kind of the list, in its order.
template <class Error, class Render>
std::string every_kind(std::size_t count, Render render) {
  std::string out;
  // The kinds are reached by number alone, so this works only while their values run from 0 to
  // count - 1 without gaps. An explicit enumerator value would make a row show the wrong kind.
  for (std::size_t i = 0; i < count; ++i) {
    // A new object for each kind keeps a field that render sets, or leaves alone, from leaking
    // into the next row.
    Error error;
    error.kind = static_cast<typename Error::Kind>(i);
    // The kind is set before render runs, and render takes the error by non-const reference so
    // that it can fill in the sample fields first. The newline follows every row, the last one
    // too, which is why each expected block ends with a line break before its closing delimiter.
    out += render(error) + "\n";
  }
  return out;
}

// Sets all sample fields for every kind, whether the kind uses them or not. A row therefore also
// proves what a kind leaves out: MissingCommand reports native_code None although code is 5.
TEST(RunnerErrorForms, SpawnErrors) {
  // The count is written as 0 followed by the expansion of the kind list, so it comes from the
  // list itself. A kind added there gets a row here at once, and the comparison fails until the
  // expected text has one too.
  std::string lines = every_kind<RunnerSpawnError>(
      0 QM_RUNNER_SPAWN_ERROR_KINDS(QM_KIND_COUNT), [](RunnerSpawnError& error) {
        // In this table the 5 shows up twice or not at all: as Some(5) and as "Windows error 5" at
        // the end of the detail. A row with only one of the two would mean that text and mapping
        // disagree.
        error.code = 5;
        // Stands for the name of the stream or request part at fault. EmbeddedNul and the kinds
        // about a standard handle print it; the job handle kinds have fixed wording instead.
        error.field = "stdout";
        // Differs from field so that DuplicateStandardHandle, the one row that names two streams,
        // also pins their order: stdout first, then stderr.
        error.second = "stderr";
        // One number serves three kinds with different formats: HandleFlags and WaitStatus print
        // it as 0x3, BatchArgumentUnsafe as the plain argument number 3.
        error.value = 3;
        // The name leads the row because a failure record does not carry the kind, and several
        // kinds share a stage and code. ProcessCreate and ObjectDescriptor, for example, both
        // report Process and ProcessStart.
        return std::string(error.variant_name()) + " | " + error.failure().debug();
      });
  // The table is compared as one string, so order, spacing and the final newline all count; block
  // drops the line break after the opening delimiter. Stages do not follow list order:
  // BatchArgumentUnsafe comes late but belongs to Request, and HandleAliasesJob is a Request
  // failure while InvalidJobHandle is a Job failure. The Desktop row has an empty detail because
  // none of the sample values set above feeds its text.
  EXPECT_EQ(lines, block(R"--(
MissingCommand | WindowsRunnerFailure { stage: Request, code: RequestField, native_code: None, detail: "spawn request has no command" }
EmbeddedNul | WindowsRunnerFailure { stage: Request, code: RequestField, native_code: None, detail: "spawn request stdout contains an embedded NUL" }
EnvironmentBlockUnterminated | WindowsRunnerFailure { stage: Request, code: RequestField, native_code: None, detail: "spawn request environment block is not double-NUL terminated" }
EmptyWorkingDirectory | WindowsRunnerFailure { stage: Request, code: RequestField, native_code: None, detail: "spawn request working directory is empty" }
Desktop | WindowsRunnerFailure { stage: Process, code: PrivateDesktopPrepare, native_code: None, detail: "" }
InvalidJobHandle | WindowsRunnerFailure { stage: Job, code: JobHandleInvalid, native_code: None, detail: "parent-supplied Job Object handle is invalid" }
HandleWidth | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: None, detail: "parent-supplied stdout handle does not fit the runner architecture" }
InvalidStandardHandle | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: None, detail: "parent-supplied stdout handle is null or invalid" }
DuplicateStandardHandle | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: None, detail: "parent supplied the same runner handle for stdout and stderr" }
HandleAliasesJob | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: None, detail: "parent-supplied stdout handle aliases the Job Object handle" }
HandleInspect | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: Some(5), detail: "failed to inspect parent-supplied stdout: Windows error 5" }
HandleNotInheritable | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: None, detail: "parent-supplied stdout is not marked inheritable" }
HandleFlags | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: None, detail: "parent-supplied stdout has unexpected handle flags 0x3" }
HandleMarkInheritable | WindowsRunnerFailure { stage: Request, code: StandardStreamPrepare, native_code: Some(5), detail: "failed to mark parent-supplied stdout inheritable for the explicit child list: Windows error 5" }
AttributeListSize | WindowsRunnerFailure { stage: Process, code: AttributeListCreate, native_code: Some(5), detail: "failed to size the process attribute list: Windows error 5" }
AttributeListInitialize | WindowsRunnerFailure { stage: Process, code: AttributeListCreate, native_code: Some(5), detail: "failed to initialize the process attribute list: Windows error 5" }
HandleListUpdate | WindowsRunnerFailure { stage: Process, code: HandleListApply, native_code: Some(5), detail: "failed to install the explicit standard-handle list: Windows error 5" }
JobListUpdate | WindowsRunnerFailure { stage: Job, code: JobListApply, native_code: Some(5), detail: "failed to install atomic Job Object assignment: Windows error 5" }
ProcessCreate | WindowsRunnerFailure { stage: Process, code: ProcessStart, native_code: Some(5), detail: "CreateProcessAsUserW failed: Windows error 5" }
MissingProcessInformation | WindowsRunnerFailure { stage: Process, code: ProcessStart, native_code: None, detail: "Windows returned no process or thread handle for the child" }
WaitFailed | WindowsRunnerFailure { stage: Wait, code: ProcessWait, native_code: Some(5), detail: "waiting for the restricted process failed: Windows error 5" }
WaitStatus | WindowsRunnerFailure { stage: Wait, code: ProcessWait, native_code: None, detail: "waiting for the restricted process returned unexpected status 0x3" }
ExitCodeQuery | WindowsRunnerFailure { stage: Wait, code: ExitCodeRead, native_code: Some(5), detail: "reading the restricted process exit code failed: Windows error 5" }
BatchArgumentUnsafe | WindowsRunnerFailure { stage: Request, code: RequestField, native_code: None, detail: "spawn request argument 3 of a batch program holds a double quote, percent sign or line break that the command interpreter would read as syntax" }
ObjectDescriptor | WindowsRunnerFailure { stage: Process, code: ProcessStart, native_code: Some(5), detail: "failed to build the restricted process descriptor: Windows error 5" }
OwnJobQuery | WindowsRunnerFailure { stage: Job, code: JobListApply, native_code: Some(5), detail: "failed to read the runner's own Job Object limits: Windows error 5" }
OwnJobNoBreakaway | WindowsRunnerFailure { stage: Job, code: JobListApply, native_code: None, detail: "the runner's own Job Object, which the secondary logon service placed it in, does not allow breakaway (JOB_OBJECT_LIMIT_BREAKAWAY_OK), so the command cannot leave it for the launch's Job Object, whose user-interface limits forbid nesting" }
)--"));
}

// Every kind here reports stage Token, so the code is what tells the groups apart: opening the
// base token, parsing SIDs, creating the token, its default DACL and its privileges.
TEST(RunnerErrorForms, RestrictedTokenErrors) {
  std::string lines = every_kind<RestrictedTokenError>(
      0 QM_RESTRICTED_TOKEN_ERROR_KINDS(QM_KIND_COUNT), [](RestrictedTokenError& error) {
        // As with the spawn errors, Some(5) goes together with a detail ending in "Windows error
        // 5". Kinds for a failed comparison or count, such as TokenUserMismatch, stay at None.
        error.code = 5;
        // Names what was being read or parsed. Five kinds print it, each at another place in the
        // sentence, so the word has to read well in "failed to read groups from a Windows token"
        // as in "invalid groups SID declaration".
        error.label = "groups";
        // Printed by the two kinds about a limit. They differ in code as well as text:
        // RestrictingSidCount maps to RestrictedTokenCreate, DefaultDaclEntryCount to
        // TokenDefaultDacl.
        error.count = 70;
        return std::string(error.variant_name()) + " | " + error.failure().debug();
      });
  // Neighbouring kinds can map to different codes, so a new kind should not simply copy the code
  // of the row above it. RestrictingSidCount reports RestrictedTokenCreate, while
  // DuplicateRestrictingSid before it and MissingCapabilitySid after it report
  // RestrictingSidParse.
  EXPECT_EQ(lines, block(R"--(
ProcessTokenOpen | WindowsRunnerFailure { stage: Token, code: BaseTokenOpen, native_code: Some(5), detail: "failed to open the runner process token: Windows error 5" }
TokenInformation | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: Some(5), detail: "failed to read groups from a Windows token: Windows error 5" }
TruncatedTokenRecord | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: None, detail: "Windows returned a truncated groups token record" }
InvalidTokenSid | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: None, detail: "Windows returned an invalid SID in groups" }
SidText | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: Some(5), detail: "failed to format a SID from groups: Windows error 5" }
MissingLogonSid | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: None, detail: "runner token contains no unique logon SID" }
MultipleLogonSids | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: None, detail: "runner token contains more than one unique logon SID" }
SidDeclaration | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: Some(5), detail: "invalid groups SID declaration: Windows error 5" }
DuplicateRestrictingSid | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: None, detail: "duplicate restricting SID after Windows canonicalization" }
RestrictingSidCount | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: None, detail: "restricted-token SID count 70 exceeds the Windows limit" }
MissingCapabilitySid | WindowsRunnerFailure { stage: Token, code: RestrictingSidParse, native_code: None, detail: "no capability SID was supplied for a restricted Windows process" }
TokenCreate | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: Some(5), detail: "CreateRestrictedToken failed: Windows error 5" }
DefaultDaclBuild | WindowsRunnerFailure { stage: Token, code: TokenDefaultDacl, native_code: Some(5), detail: "failed to construct the restricted-token default DACL: Windows error 5" }
DefaultDaclInstall | WindowsRunnerFailure { stage: Token, code: TokenDefaultDacl, native_code: Some(5), detail: "failed to install the restricted-token default DACL: Windows error 5" }
DefaultDaclMismatch | WindowsRunnerFailure { stage: Token, code: TokenDefaultDacl, native_code: None, detail: "restricted-token default DACL differs from the requested logon/capability set" }
DefaultDaclEntryCount | WindowsRunnerFailure { stage: Token, code: TokenDefaultDacl, native_code: None, detail: "restricted-token default DACL entry count 70 exceeds the Windows limit" }
PrivilegeLookup | WindowsRunnerFailure { stage: Token, code: TokenPrivilege, native_code: Some(5), detail: "failed to resolve SeChangeNotifyPrivilege: Windows error 5" }
PrivilegeEnable | WindowsRunnerFailure { stage: Token, code: TokenPrivilege, native_code: Some(5), detail: "failed to enable SeChangeNotifyPrivilege: Windows error 5" }
UnexpectedPrivileges | WindowsRunnerFailure { stage: Token, code: TokenPrivilege, native_code: None, detail: "restricted token has an unexpected enabled privilege set" }
TokenUserMismatch | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: None, detail: "restricted token user differs from the authenticated runner account" }
RestrictingSidMismatch | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: None, detail: "restricted-token SID set differs from the complete requested restriction set" }
TokenDescriptorApply | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: Some(5), detail: "failed to protect the restricted token: Windows error 5" }
TokenDescriptorMismatch | WindowsRunnerFailure { stage: Token, code: RestrictedTokenCreate, native_code: None, detail: "restricted-token descriptor differs after Windows read-back" }
)--"));
}

// Adds a third column, the exit category, which the failure record does not contain. The stage is
// Authentication throughout, so it cannot stand in for that number.
TEST(RunnerErrorForms, AuthenticationErrors) {
  std::string lines = every_kind<RunnerAuthenticationError>(
      0 QM_RUNNER_AUTHENTICATION_ERROR_KINDS(QM_KIND_COUNT), [](RunnerAuthenticationError& error) {
        // Reaches the rows of failed system calls only. A finding about data that was read, such
        // as PipeServerPidZero or TokenUserInvalid, has no native code even though the sample sets
        // one.
        error.code = 5;
        // Printed as the word Write by PipeOpenFailed and PipeServerPidQuery, which are otherwise
        // worded the same for both pipes. PipeServersDiffer concerns the two pipes together and
        // ignores it.
        error.direction = PipeDirection::Write;
        // The two process ids must differ from each other, and from code, so that a swap shows in
        // the ParentProcessIdMismatch text: handle PID 11, pipe server PID 22.
        error.handle_process_id = 11;
        error.server_process_id = 22;
        // A plain phrase takes the place of a lower-level message, which keeps system wording out
        // of this table. It mostly follows a colon, but ParentIdentityExpected puts it in the
        // sentence as what was received instead of the expected frame.
        error.source = "the source";
        // std::string around the name makes the chain of + a string concatenation; the category is
        // a number and needs to_string to join it.
        return std::string(error.variant_name()) + " | " + error.failure().debug() + " | " +
               std::to_string(error.exit_category());
      });
  // In these rows the category follows the failure code: RequestFrame gives 125, the codes for the
  // manifest, executable and installed resources give 126, PipeOpen gives 128, and those for the
  // pipe servers, parent and accounts give 129. A failed open and a failed server query on the
  // same pipe thus end in different categories, 128 and 129.
  EXPECT_EQ(lines, block(R"--(
PipeArgumentsMissing | WindowsRunnerFailure { stage: Authentication, code: RequestFrame, native_code: None, detail: "authenticated request and response pipe arguments are required" } | 125
UnexpectedArgument | WindowsRunnerFailure { stage: Authentication, code: RequestFrame, native_code: None, detail: "unexpected command-runner argument" } | 125
PipeArgumentNotUnicode | WindowsRunnerFailure { stage: Authentication, code: RequestFrame, native_code: None, detail: "named-pipe argument is not valid Unicode" } | 125
PipeOutsideNamespace | WindowsRunnerFailure { stage: Authentication, code: RequestFrame, native_code: None, detail: "named-pipe argument is outside the Quillmere runner namespace" } | 125
ExecutableLocate | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "failed to locate the running command-runner executable: the source" } | 126
ExecutableNoParent | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "running command-runner executable has no parent directory" } | 126
ManifestNotAdjacent | WindowsRunnerFailure { stage: Authentication, code: InstalledResourceSecurity, native_code: None, detail: "protected command-runner manifest is not adjacent to the running executable" } | 126
ManifestReadFailed | WindowsRunnerFailure { stage: Authentication, code: InstalledResourceRead, native_code: None, detail: "failed to read the protected command-runner manifest: the source" } | 126
ExecutableReadFailed | WindowsRunnerFailure { stage: Authentication, code: InstalledResourceRead, native_code: None, detail: "failed to read the installed command-runner executable: the source" } | 126
ManifestDecodeFailed | WindowsRunnerFailure { stage: Authentication, code: ManifestDecode, native_code: None, detail: "failed to decode the protected command-runner manifest: the source" } | 126
ManifestVersionMismatch | WindowsRunnerFailure { stage: Authentication, code: ManifestDecode, native_code: None, detail: "command-runner manifest version mismatch" } | 126
ManifestNamesNotDerived | WindowsRunnerFailure { stage: Authentication, code: ManifestDecode, native_code: None, detail: "command-runner manifest account names are not derived from its setup owner" } | 126
ResourceSecurity | WindowsRunnerFailure { stage: Authentication, code: InstalledResourceSecurity, native_code: None, detail: "installed command-runner resource security verification failed: the source" } | 126
ExecutableDigestMismatch | WindowsRunnerFailure { stage: Authentication, code: RunnerDigestMismatch, native_code: None, detail: "running command-runner executable digest differs from its protected manifest" } | 126
PipeOpenFailed | WindowsRunnerFailure { stage: Authentication, code: PipeOpen, native_code: Some(5), detail: "failed to open the Write command-runner pipe: Windows error 5" } | 128
PipeServerPidQuery | WindowsRunnerFailure { stage: Authentication, code: PipeServerMismatch, native_code: Some(5), detail: "failed to query the Write pipe server PID: Windows error 5" } | 129
PipeServersDiffer | WindowsRunnerFailure { stage: Authentication, code: PipeServerMismatch, native_code: None, detail: "request and response pipes belong to different server processes" } | 129
ParentIdentityReadFailed | WindowsRunnerFailure { stage: Authentication, code: ParentIdentityFrame, native_code: None, detail: "the parent identity bootstrap frame could not be read: the source" } | 129
ParentIdentityExpected | WindowsRunnerFailure { stage: Authentication, code: ParentIdentityFrame, native_code: None, detail: "expected a parent identity bootstrap frame, received the source" } | 129
ParentProcessHandleInvalid | WindowsRunnerFailure { stage: Authentication, code: ParentIdentityHandle, native_code: Some(5), detail: "the parent identity bootstrap frame contains an invalid process handle: Windows error 5" } | 129
ParentProcessIdMismatch | WindowsRunnerFailure { stage: Authentication, code: ParentIdentityHandle, native_code: None, detail: "the parent identity handle PID 11 differs from pipe server PID 22" } | 129
ParentTokenUnreadable | WindowsRunnerFailure { stage: Authentication, code: ParentIdentityToken, native_code: Some(5), detail: "the parent identity bootstrap frame contains an unreadable token handle: Windows error 5" } | 129
PipeServerPidZero | WindowsRunnerFailure { stage: Authentication, code: PipeServerMismatch, native_code: None, detail: "Windows returned an invalid zero pipe-server PID" } | 129
RunnerTokenOpenFailed | WindowsRunnerFailure { stage: Authentication, code: RunnerTokenOpen, native_code: Some(5), detail: "failed to open the command-runner token for identity verification: Windows error 5" } | 129
TokenUserReadFailed | WindowsRunnerFailure { stage: Authentication, code: RunnerTokenOpen, native_code: Some(5), detail: "failed to read a process token user SID: Windows error 5" } | 129
TokenUserInvalid | WindowsRunnerFailure { stage: Authentication, code: RunnerTokenOpen, native_code: None, detail: "Windows returned an invalid process token user record" } | 129
TokenUserFormatFailed | WindowsRunnerFailure { stage: Authentication, code: RunnerTokenOpen, native_code: Some(5), detail: "failed to format a process token user SID: Windows error 5" } | 129
NotSandboxAccount | WindowsRunnerFailure { stage: Authentication, code: RunnerAccountMismatch, native_code: None, detail: "command runner is not executing as a provisioned sandbox account" } | 129
ServerNotSetupOwner | WindowsRunnerFailure { stage: Authentication, code: ServerOwnerMismatch, native_code: None, detail: "pipe server process is not executing as the setup owner" } | 129
)--"));
}

// These errors are rendered by display and native_code rather than by a failure record of their
// own. In the spawn table, the Desktop kind supplies stage Process and code PrivateDesktopPrepare.
TEST(RunnerErrorForms, PrivateDesktopErrors) {
  std::string lines = every_kind<PrivateDesktopError>(
      0 QM_PRIVATE_DESKTOP_ERROR_KINDS(QM_KIND_COUNT), [](PrivateDesktopError& error) {
        // The first kind and the descriptor mismatch leave the code out of both text and native
        // code; the other four show it in both.
        error.code = 5;
        // No kind name is printed, so a row is known only by its text and its place in the list.
        // native_code_debug writes the optional code in the same None or Some(5) form as the
        // failure records.
        return error.display() + " | " + runner::native_code_debug(error.native_code());
      });
  EXPECT_EQ(lines, block(R"--(
failed to generate a private desktop identity: unexpected situation | None
failed to parse the private desktop descriptor: Windows error 5 | Some(5)
failed to create the private desktop in the sandbox runner session: Windows error 5 | Some(5)
failed to read back the private desktop descriptor: Windows error 5 | Some(5)
private desktop descriptor differs after Windows read-back | None
failed to read the runner's window station name: Windows error 5 | Some(5)
)--"));
}

// Prints both debug and failure, since the two can carry different facts. RunnerStart shows its
// code in both, while the detail of its failure record leaves the number out.
TEST(RunnerErrorForms, BootstrapErrors) {
  std::string lines = every_kind<BootstrapError>(
      0 QM_BOOTSTRAP_ERROR_KINDS(QM_KIND_COUNT), [](BootstrapError& error) {
        // Six kinds print it in their debug form, such as RunnerToken(5). Four of those also pass
        // it on as native code; PipeOpen and PipeServerPid report None and keep the number only in
        // the detail, which is their debug text.
        error.code = 5;
        // Begins the CredentialRead detail, ahead of the text of the nested record error, and so
        // tells which step on the record failed.
        error.operation = "open pinned credential record";
        // CredentialRead takes its native code from this nested I/O error, not from code, so its
        // row says Some(32) where a direct system failure would say Some(5).
        error.record = CredentialRecordError{std::nullopt, IoError::windows(32)};
        // Has a number unlike the record's, so the detail of RunnerPath shows which nested error
        // it was built from: it ends in "(os error 3)".
        error.io = IoError::windows(3);
        // Larger than second so that the texts about a limit make sense: 2 bytes declared against
        // 1 allocated, or 2 characters where 1 is allowed. CredentialInputTooLarge prints just
        // this value.
        error.first = 2;
        error.second = 1;
        // The name is needed even next to the debug text and the record: RunnerInformation and
        // RunnerLogonSid have the same failure record, so a swap of the two would show only in the
        // first two columns.
        return std::string(error.variant_name()) + " | " + error.debug() + " | " +
               error.failure().debug();
      });
  // The system's messages are the platform's own.
  for (win32::DWORD code : {32u, 3u}) {
    // Asks the running system for its own wording, so the lookup matches whatever language that
    // system uses.
    std::string message = win32::system_message(code);
    // Searches from the start again after each replacement. It ends because every pass removes one
    // occurrence and the placeholder does not contain the message; this needs a message that is
    // not empty, as an empty one is found at position 0 every time.
    for (std::size_t at; (at = lines.find(message)) != std::string::npos;) {
      // Only the message itself is replaced. The "(os error 32)" behind it is added by the program
      // and stays in the row, so that part of the format is still checked.
      lines.replace(at, message.size(), "<message " + std::to_string(code) + ">");
    }
  }
  // Must come after the replacement, since the expected rows hold the placeholders. Arguments,
  // PipeOpen, PipeServerPid and PipeServerMismatch share one form: code ManifestPath, no native
  // code, and the debug text as detail. CredentialDecode and ReportWrite end in a colon and a
  // space with nothing behind, because the sample sets no text for them; an editor that strips
  // trailing blanks inside the quotes would break the match.
  EXPECT_EQ(lines, block(R"--(
Arguments | Arguments | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "Arguments" }
ParentProcess | ParentProcess | WindowsRunnerFailure { stage: Authentication, code: ParentIdentityHandle, native_code: None, detail: "bootstrap parent process handle was invalid" }
PipeOpen | PipeOpen(5) | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "PipeOpen(5)" }
PipeServerPid | PipeServerPid(5) | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "PipeServerPid(5)" }
PipeServerMismatch | PipeServerMismatch | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "PipeServerMismatch" }
CredentialRead | CredentialRead | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialRead, native_code: Some(32), detail: "open pinned credential record: credential record I/O failed: <message 32> (os error 32)" }
CredentialDigest | CredentialDigest | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDigest, native_code: None, detail: "bootstrap credential digest differed from verified setup state" }
CredentialDecode | CredentialDecode | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecode, native_code: None, detail: "bootstrap rejected the pinned credential record: " }
CredentialVersionMismatch | CredentialVersionMismatch | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecode, native_code: None, detail: "bootstrap credential record version mismatch: expected version 1, found 2" }
CredentialOutputInvalid | CredentialOutputInvalid | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecode, native_code: None, detail: "bootstrap DPAPI output length exceeded its allocated buffer: declared 2 bytes, allocated 1 bytes" }
CredentialInputTooLarge | CredentialInputTooLarge | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecode, native_code: None, detail: "bootstrap credential exceeds the DPAPI input limit: 2 bytes" }
CredentialAccount | CredentialAccount | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecode, native_code: None, detail: "bootstrap credential record has no matching sandbox account" }
CredentialDecrypt | CredentialDecrypt(5) | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecrypt, native_code: Some(5), detail: "Windows DPAPI could not decrypt the pinned credential record" }
CredentialEncoding | CredentialEncoding | WindowsRunnerFailure { stage: Authentication, code: BootstrapCredentialDecode, native_code: None, detail: "bootstrap credential plaintext has invalid encoding" }
RunnerPath | RunnerPath | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: Some(32), detail: "bootstrap could not resolve the installed runner path: <message 3> (os error 3)" }
RunnerPathEncoding | RunnerPathEncoding | WindowsRunnerFailure { stage: Authentication, code: ManifestPath, native_code: None, detail: "installed runner path is not valid Unicode" }
RunnerStart | RunnerStart(5) | WindowsRunnerFailure { stage: Process, code: BootstrapRunnerStart, native_code: Some(5), detail: "bootstrap could not start the suspended sandbox runner" }
RunnerInformation | RunnerInformation | WindowsRunnerFailure { stage: Process, code: BootstrapRunnerMetadata, native_code: None, detail: "bootstrap received invalid suspended-runner metadata" }
RunnerToken | RunnerToken(5) | WindowsRunnerFailure { stage: Process, code: BootstrapRunnerMetadata, native_code: Some(5), detail: "bootstrap could not inspect the suspended runner token" }
RunnerLogonSid | RunnerLogonSid | WindowsRunnerFailure { stage: Process, code: BootstrapRunnerMetadata, native_code: None, detail: "bootstrap received invalid suspended-runner metadata" }
RunnerHandleDuplicate | RunnerHandleDuplicate(5) | WindowsRunnerFailure { stage: Process, code: BootstrapHandleTransfer, native_code: Some(5), detail: "bootstrap could not transfer suspended-runner authority" }
ReportWrite | ReportWrite { source:  } | WindowsRunnerFailure { stage: Process, code: ResponseFrame, native_code: Some(32), detail: "bootstrap could not report suspended-runner metadata: " }
RunnerStartAsLocalSystem | RunnerStartAsLocalSystem | WindowsRunnerFailure { stage: Process, code: BootstrapRunnerStart, native_code: None, detail: "a host running as LocalSystem cannot start the sandbox runner: CreateProcessWithLogonW needs a caller with a logon SID; run the host as a user" }
RunnerCommandLineTooLong | RunnerCommandLineTooLong | WindowsRunnerFailure { stage: Process, code: BootstrapRunnerStart, native_code: None, detail: "the sandbox runner command line of 2 characters exceeds the 1 CreateProcessWithLogonW takes; install to a shorter path" }
)--"));
}

}  // namespace
}  // namespace quillmere::windows::runner_program
