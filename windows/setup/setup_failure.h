// The vocabulary with which the setup program reports a failed step: the
// stage of the work and the kind of failure. Each value has a JSON name
// (`state_directory`, used in the response) and a CamelCase name
// (`StateDirectory`, used in the progress file and in the client's messages).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::windows {

enum class SetupStage : std::uint8_t {
  Request,
  Elevation,
  StateDirectory,
  CapabilityState,
  ManagedGroup,
  OfflineAccount,
  OnlineAccount,
  AccountRights,
  Credentials,
  Firewall,
  Wfp,
  Marker,
  Uninstall,
};

enum class SetupFailureCode : std::uint8_t {
  RequestRead,
  RequestTooLarge,
  RequestDecode,
  InvalidProtocolVersion,
  InvalidOwnerSid,
  InvalidStateDirectory,
  OwnerSetupConflict,
  SetupLifecycleActive,
  SetupRegistryRead,
  SetupRegistryWrite,
  NotElevated,
  DirectoryCreate,
  DirectoryAcl,
  CapabilityStateRandom,
  CapabilityStateRead,
  CapabilityStateDecode,
  CapabilityStateSerialize,
  CapabilityStateWrite,
  CapabilityStateAcl,
  GroupCreate,
  UserCreate,
  UserUpdate,
  UserNotRegular,
  UserDisabled,
  UserLocked,
  GroupMembership,
  BatchLogonRight,
  RandomCredential,
  DpapiProtect,
  CredentialSerialize,
  CredentialWrite,
  CredentialAcl,
  FirewallComInitialization,
  FirewallPolicyAccess,
  FirewallPolicyIneffective,
  FirewallActiveProfilesInvalid,
  FirewallProfileDisabled,
  FirewallRuleCreate,
  FirewallRuleConfigure,
  FirewallRuleReadBack,
  WfpEngineOpen,
  WfpTransaction,
  WfpProvider,
  WfpSublayer,
  WfpFilter,
  WfpReadBack,
  MarkerSerialize,
  MarkerWrite,
  MarkerAcl,
  HelperDigestMismatch,
  CommandRunnerRead,
  CommandRunnerDigestMismatch,
  CommandRunnerInstall,
  Cleanup,
  ActiveSandboxes,
};

inline constexpr std::size_t kSetupStageCount = 13;
inline constexpr std::size_t kSetupFailureCodeCount = 55;

// The JSON names, in declaration order.
std::string_view json_name(SetupStage stage);
std::string_view json_name(SetupFailureCode code);
// The CamelCase names ("StateDirectory", "WfpReadBack").
std::string name_of(SetupStage stage);
std::string name_of(SetupFailureCode code);

std::optional<SetupStage> setup_stage_from_json_name(std::string_view name);
std::optional<SetupFailureCode> setup_failure_code_from_json_name(std::string_view name);

}  // namespace quillmere::windows
