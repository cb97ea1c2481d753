// The JSON names and field tables of the spawn request and failure records,
// for the frame code that reads and writes them.
#pragma once

#include <array>
#include <string_view>

#include "windows/runner/records.h"
#include "windows/runner/wire_json.h"

namespace quillmere::windows::runner::wire {

template <>
struct EnumNames<SandboxAccountKind> {
  static constexpr std::array<std::string_view, 2> names = {"offline", "online"};
};

template <>
struct EnumNames<RunnerStage> {
  static constexpr std::array<std::string_view, 7> names = {
      "authentication", "request", "token", "job", "process", "wait", "termination",
  };
};

template <>
struct EnumNames<RunnerFailureCode> {
  static constexpr std::array<std::string_view, 39> names = {
      "manifest_path",
      "installed_resource_read",
      "manifest_decode",
      "installed_resource_security",
      "runner_digest_mismatch",
      "pipe_open",
      "pipe_server_mismatch",
      "parent_identity_frame",
      "parent_identity_handle",
      "parent_identity_token",
      "runner_token_open",
      "server_owner_mismatch",
      "runner_account_mismatch",
      "request_frame",
      "requested_account_mismatch",
      "request_field",
      "base_token_open",
      "restricting_sid_parse",
      "restricted_token_create",
      "token_default_dacl",
      "token_privilege",
      "job_handle_invalid",
      "attribute_list_create",
      "handle_list_apply",
      "private_desktop_prepare",
      "job_list_apply",
      "standard_stream_prepare",
      "process_start",
      "process_wait",
      "exit_code_read",
      "job_terminate",
      "response_frame",
      "bootstrap_credential_read",
      "bootstrap_credential_digest",
      "bootstrap_credential_decode",
      "bootstrap_credential_decrypt",
      "bootstrap_runner_start",
      "bootstrap_runner_metadata",
      "bootstrap_handle_transfer",
  };
};

// Each record's fields once, in declared order (the order they are written).
template <>
struct RecordTable<RunnerStandardHandles> {
  static constexpr std::array fields = {
      field<&RunnerStandardHandles::stdin_handle, Handle>("stdin"),
      field<&RunnerStandardHandles::stdout_handle, Handle>("stdout"),
      field<&RunnerStandardHandles::stderr_handle, Handle>("stderr"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerStandardHandles", members};
};

template <>
struct RecordTable<RunnerSpawnRequest> {
  static constexpr std::array fields = {
      field<&RunnerSpawnRequest::command, List<Utf16>>("command"),
      field<&RunnerSpawnRequest::working_directory, Utf16>("working_directory"),
      field<&RunnerSpawnRequest::environment_block, Utf16>("environment_block"),
      field<&RunnerSpawnRequest::capability_sids, List<Text>>("capability_sids"),
      field<&RunnerSpawnRequest::strict_local_ipc, Bool>("strict_local_ipc"),
      field<&RunnerSpawnRequest::route_sid, Optional<Text>>("route_sid",
                                                            json::Missing::kAbsentInObject),
      field<&RunnerSpawnRequest::account, Enum<SandboxAccountKind>>("account"),
      field<&RunnerSpawnRequest::standard_handles, Record<RunnerStandardHandles>>(
          "standard_handles"),
      field<&RunnerSpawnRequest::job_handle, Handle>("job_handle"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerSpawnRequest", members};
};

template <>
struct RecordTable<WindowsRunnerFailure> {
  static constexpr std::array fields = {
      field<&WindowsRunnerFailure::stage, Enum<RunnerStage>>("stage"),
      field<&WindowsRunnerFailure::code, Enum<RunnerFailureCode>>("code"),
      field<&WindowsRunnerFailure::native_code, Optional<U32>>("native_code",
                                                               json::Missing::kAbsentInObject),
      field<&WindowsRunnerFailure::detail, Text>("detail"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"WindowsRunnerFailure", members};
};

}  // namespace quillmere::windows::runner::wire
