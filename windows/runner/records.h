// The two records that travel inside runner frames: the spawn request the
// extension module sends once per session, and the failure record the runner
// (or the bootstrap runner) sends when a step fails. Both programs compile
// this code; the JSON forms are read and written by the frame operations.
//
//   RunnerSpawnRequest request{.command = {u"cmd", u"/c", u"ver"}, ...};
//   QM_RETURN_IF_ERROR(write_runner_frame(pipe, RunnerMessage::Spawn{std::move(request)}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillmere::windows::runner {

// A handle's numeric value, valid in the process that receives the message.
// The number owns nothing.
using RunnerHandleValue = std::uint64_t;

enum class SandboxAccountKind : std::uint8_t { Offline, Online };

// The command's three standard handles, duplicated into the runner. The
// members carry a suffix because stdin, stdout and stderr are macros in C
// libraries; the JSON keys are the plain names.
struct RunnerStandardHandles {
  RunnerHandleValue stdin_handle = 0;
  RunnerHandleValue stdout_handle = 0;
  RunnerHandleValue stderr_handle = 0;

  friend bool operator==(const RunnerStandardHandles&, const RunnerStandardHandles&) = default;
};

// Texts of the command line, working directory and environment stay UTF-16
// code units end to end (never converted to UTF-8): lone surrogates survive.
struct RunnerSpawnRequest {
  std::vector<std::u16string> command;  // the program, then its arguments
  std::u16string working_directory;
  std::u16string environment_block;  // name=value\0 ... \0
  std::vector<std::string> capability_sids;
  bool strict_local_ipc = false;
  std::optional<std::string> route_sid;
  SandboxAccountKind account = SandboxAccountKind::Offline;
  RunnerStandardHandles standard_handles;
  RunnerHandleValue job_handle = 0;

  friend bool operator==(const RunnerSpawnRequest&, const RunnerSpawnRequest&) = default;
};

enum class RunnerStage : std::uint8_t {
  Authentication,
  Request,
  Token,
  Job,
  Process,
  Wait,
  Termination,
};

enum class RunnerFailureCode : std::uint8_t {
  ManifestPath,
  InstalledResourceRead,
  ManifestDecode,
  InstalledResourceSecurity,
  RunnerDigestMismatch,
  PipeOpen,
  PipeServerMismatch,
  ParentIdentityFrame,
  ParentIdentityHandle,
  ParentIdentityToken,
  RunnerTokenOpen,
  ServerOwnerMismatch,
  RunnerAccountMismatch,
  RequestFrame,
  RequestedAccountMismatch,
  RequestField,
  BaseTokenOpen,
  RestrictingSidParse,
  RestrictedTokenCreate,
  TokenDefaultDacl,
  TokenPrivilege,
  JobHandleInvalid,
  AttributeListCreate,
  HandleListApply,
  PrivateDesktopPrepare,
  JobListApply,
  StandardStreamPrepare,
  ProcessStart,
  ProcessWait,
  ExitCodeRead,
  JobTerminate,
  ResponseFrame,
  BootstrapCredentialRead,
  BootstrapCredentialDigest,
  BootstrapCredentialDecode,
  BootstrapCredentialDecrypt,
  BootstrapRunnerStart,
  BootstrapRunnerMetadata,
  BootstrapHandleTransfer,
};

struct WindowsRunnerFailure {
  RunnerStage stage = RunnerStage::Authentication;
  RunnerFailureCode code = RunnerFailureCode::ManifestPath;
  std::optional<std::uint32_t> native_code;  // the Windows error, when a call gave one
  std::string detail;                        // the producer's display text

  // WindowsRunnerFailure { stage: Request, code: RequestedAccountMismatch,
  // native_code: None, detail: "..." }
  std::string debug() const;
  friend bool operator==(const WindowsRunnerFailure&, const WindowsRunnerFailure&) = default;
};

// JSON names ("offline", "requested_account_mismatch") and diagnostic names
// ("Offline", "RequestedAccountMismatch").
std::string_view json_name(SandboxAccountKind value);
std::string_view json_name(RunnerStage value);
std::string_view json_name(RunnerFailureCode value);
std::string_view diagnostic_name(SandboxAccountKind value);
std::string_view diagnostic_name(RunnerStage value);
std::string_view diagnostic_name(RunnerFailureCode value);
// "None", or "Some(5)".
std::string native_code_debug(std::optional<std::uint32_t> native_code);

// The runner's check of the account a request names against the account it
// runs as: the failure to report when they differ.
std::optional<WindowsRunnerFailure> check_requested_account(const RunnerSpawnRequest& request,
                                                            SandboxAccountKind runs_as);

// Appends UTF-16 code units as a JSON array of their decimal values
// ("[104,105]"); it cannot fail.
void serialize_utf16_array(std::u16string_view units, json::Writer& out);

}  // namespace quillmere::windows::runner
