/*
 * Translates setup stages and failure codes to their JSON and CamelCase names, and JSON names back
 * to values. Two tables indexed by the enumerators' values hold the JSON names; the CamelCase form
 * is computed from them, and the way back searches the same tables, so a name is written down
 * once.
 */
#include "windows/contract/setup_failure.h"

#include <iterator>

namespace quillmere::windows {
namespace {

// The position is the enumerator's value, so the order must follow `SetupStage`. The assertion
// below compares only the lengths; two swapped names would still compile.
constexpr std::string_view kStageNames[] = {
    "request",
    "elevation",
    "state_directory",
    "capability_state",
    "managed_group",
    "offline_account",
    "online_account",
    "account_rights",
    "credentials",
    "firewall",
    "wfp",
    "marker",
    "uninstall",
};
// The count is a constant of its own: a new enumerator needs both a new count and a new name.
static_assert(std::size(kStageNames) == kSetupStageCount);

constexpr std::string_view kCodeNames[] = {
    "request_read",
    "request_too_large",
    "request_decode",
    "invalid_protocol_version",
    "invalid_owner_sid",
    "invalid_state_directory",
    "owner_setup_conflict",
    "setup_lifecycle_active",
    "setup_registry_read",
    "setup_registry_write",
    "not_elevated",
    "directory_create",
    "directory_acl",
    "capability_state_random",
    "capability_state_read",
    "capability_state_decode",
    "capability_state_serialize",
    "capability_state_write",
    "capability_state_acl",
    "group_create",
    "user_create",
    "user_update",
    "user_not_regular",
    "user_disabled",
    "user_locked",
    "group_membership",
    "batch_logon_right",
    "random_credential",
    "dpapi_protect",
    "credential_serialize",
    "credential_write",
    "credential_acl",
    "firewall_com_initialization",
    "firewall_policy_access",
    "firewall_policy_ineffective",
    "firewall_active_profiles_invalid",
    "firewall_profile_disabled",
    "firewall_rule_create",
    "firewall_rule_configure",
    "firewall_rule_read_back",
    "wfp_engine_open",
    "wfp_transaction",
    "wfp_provider",
    "wfp_sublayer",
    "wfp_filter",
    "wfp_read_back",
    "marker_serialize",
    "marker_write",
    "marker_acl",
    "helper_digest_mismatch",
    "command_runner_read",
    "command_runner_digest_mismatch",
    "command_runner_install",
    "cleanup",
    "active_sandboxes",
};
static_assert(std::size(kCodeNames) == kSetupFailureCodeCount);

// The CamelCase form of a JSON name: each word after an underscore begins
// with a capital.
std::string camel_case(std::string_view json) {
  std::string out;
  // Set at the start too, so "wfp_read_back" gives "WfpReadBack".
  bool capital = true;
  for (char c : json) {
    if (c == '_') {
      capital = true;
      continue;
    }
    out.push_back(capital && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    capital = false;
  }
  return out;
}

// Exact, case-sensitive search; an unknown name gives nullopt. The caller names E, while N comes
// from the array.
template <class E, std::size_t N>
std::optional<E> from_name(const std::string_view (&names)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The value must be a declared enumerator, as the index is not checked. The view refers to a
// string literal and stays valid.
std::string_view json_name(SetupStage stage) {
  return kStageNames[static_cast<std::size_t>(stage)];
}
std::string_view json_name(SetupFailureCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}
std::string name_of(SetupStage stage) { return camel_case(json_name(stage)); }
std::string name_of(SetupFailureCode code) { return camel_case(json_name(code)); }

std::optional<SetupStage> setup_stage_from_json_name(std::string_view name) {
  return from_name<SetupStage>(kStageNames, name);
}
std::optional<SetupFailureCode> setup_failure_code_from_json_name(std::string_view name) {
  return from_name<SetupFailureCode>(kCodeNames, name);
}

}  // namespace quillmere::windows
