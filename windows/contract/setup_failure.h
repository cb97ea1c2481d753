// The vocabulary with which the setup program reports a failed step: the
// stage of the work and the kind of failure. Each value has a JSON name
// (`state_directory`, used in the response) and a CamelCase name
// (`StateDirectory`, used in the progress file and in the client's messages).
// A SetupFailure is the error value of every step of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Windows' ERROR_LOCK_VIOLATION: the one native code SetupFailure::create
// attaches (a byte lock held by another process).
inline constexpr std::uint32_t kLockViolationCode = 33;

struct SetupFailure {
  std::string detail;
  // The Windows code behind the failure, when it has one.
  std::optional<std::uint32_t> native_code;
  SetupStage stage = SetupStage::Request;
  SetupFailureCode code = SetupFailureCode::RequestRead;

  // A failure with a fixed text; `has_native` attaches ERROR_LOCK_VIOLATION.
  static SetupFailure create(SetupStage stage, SetupFailureCode code, bool has_native,
                             std::string detail) {
    return SetupFailure{
        std::move(detail),
        has_native ? std::optional<std::uint32_t>(kLockViolationCode) : std::nullopt, stage, code};
  }
  static SetupFailure plain(SetupStage stage, SetupFailureCode code, std::string detail) {
    return SetupFailure{std::move(detail), std::nullopt, stage, code};
  }
  static SetupFailure windows(SetupStage stage, SetupFailureCode code, std::uint32_t native_code,
                              std::string detail) {
    return SetupFailure{std::move(detail), native_code, stage, code};
  }
  // The same detail and native code reported as another step's failure.
  SetupFailure restamped(SetupStage new_stage, SetupFailureCode new_code) && {
    stage = new_stage;
    code = new_code;
    return std::move(*this);
  }

  friend bool operator==(const SetupFailure&, const SetupFailure&) = default;
};

std::optional<SetupStage> setup_stage_from_json_name(std::string_view name);
std::optional<SetupFailureCode> setup_failure_code_from_json_name(std::string_view name);

}  // namespace quillmere::windows
