// The JSON names and member tables of the spawn request and failure records
// (base/json_record.h), for the frame code that reads and writes them.
#pragma once

#include "base/enum_names.h"
#include "base/json_record.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

// Ties the spawn request and failure types to their JSON form, with one name per enumerator and
// one member list per record. Names are looked up by enumerator value, so each list must follow
// the enum's declared order: "online" comes second because Online is 1. The json_record overloads
// use their pointer parameter only to select the record type; it is unnamed and never read.
QM_ENUM_NAMES(SandboxAccountKind, "offline", "online")
QM_ENUM_NAMES(RunnerStage, "authentication", "request", "token", "job", "process", "wait",
              "termination")
QM_ENUM_NAMES(RunnerFailureCode, "manifest_path", "installed_resource_read", "manifest_decode",
              "installed_resource_security", "runner_digest_mismatch", "pipe_open",
              "pipe_server_mismatch", "parent_identity_frame", "parent_identity_handle",
              "parent_identity_token", "runner_token_open", "server_owner_mismatch",
              "runner_account_mismatch", "request_frame", "requested_account_mismatch",
              "request_field", "base_token_open", "restricting_sid_parse",
              "restricted_token_create", "token_default_dacl", "token_privilege",
              "job_handle_invalid", "attribute_list_create", "handle_list_apply",
              "private_desktop_prepare", "job_list_apply", "standard_stream_prepare",
              "process_start", "process_wait", "exit_code_read", "job_terminate", "response_frame",
              "bootstrap_credential_read", "bootstrap_credential_digest",
              "bootstrap_credential_decode", "bootstrap_credential_decrypt",
              "bootstrap_runner_start", "bootstrap_runner_metadata", "bootstrap_handle_transfer")

// Each record's members once, in declared order (the order they are written).
constexpr auto json_record(const RunnerStandardHandles*) {
  using R = RunnerStandardHandles;
  // The order also gives the array form its meaning: [4,8,12] reads as stdin 4, stdout 8 and
  // stderr 12. Swapping two entries would swap the handles without any type error.
  return json::record("RunnerStandardHandles", json::member<&R::stdin_handle>("stdin"),
                      json::member<&R::stdout_handle>("stdout"),
                      json::member<&R::stderr_handle>("stderr"));
}

constexpr auto json_record(const RunnerSpawnRequest*) {
  using R = RunnerSpawnRequest;
  // Only route_sid may be left out of the object form, where a missing key reads the same as null.
  // The array form has no keys to go by, so it needs all nine elements, with null holding the
  // place of an absent route.
  return json::record("RunnerSpawnRequest", json::member<&R::command>("command"),
                      json::member<&R::working_directory>("working_directory"),
                      json::member<&R::environment_block>("environment_block"),
                      json::member<&R::capability_sids>("capability_sids"),
                      json::member<&R::strict_local_ipc>("strict_local_ipc"),
                      json::member<&R::route_sid>("route_sid", json::Missing::kAbsentInObject),
                      json::member<&R::account>("account"),
                      json::member<&R::standard_handles>("standard_handles"),
                      json::member<&R::job_handle>("job_handle"));
}

constexpr auto json_record(const WindowsRunnerFailure*) {
  using R = WindowsRunnerFailure;
  // native_code may be missing from an object, but the array form still takes exactly four
  // elements.
  return json::record("WindowsRunnerFailure", json::member<&R::stage>("stage"),
                      json::member<&R::code>("code"),
                      json::member<&R::native_code>("native_code", json::Missing::kAbsentInObject),
                      json::member<&R::detail>("detail"));
}

}  // namespace quillmere::windows::runner
