// Configuration resolution: a configuration text parsed and checked as
// written, and one profile turned, through its inheritance and its platform
// section, into a resolved profile with its policy, command, gateway limits
// and approval settings.
//
//   auto config = parse_config(text);               // Result<RawConfig, ConfigError>
//   auto profile = resolve_named(*config, "dev", Platform::Windows);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "config/error.h"
#include "config/gateway_resolution.h"
#include "config/schema.h"
#include "policy/command.h"
#include "policy/sandbox_policy.h"

namespace quillmere::config {

struct ApprovalSettings {
  PermissionMode mode = PermissionMode::Disabled;
  uint64_t timeout_ms = 10000;
  ApprovalPersistence persistence = ApprovalPersistence::Session;
  bool operator==(const ApprovalSettings&) const = default;
};

struct ResolvedProfile {
  // The enabled roots, ascending by their spelling; every flag is true.
  std::vector<std::pair<NativeString, bool>> workspace_roots;
  policy::SandboxPolicy policy;
  std::optional<std::string> description;
  std::optional<policy::CommandSpec> command;
  GatewayLimits gateway_limits;
  ApprovalSettings approval;
};

// The text read into records (the TOML text attached to a failure).
Result<RawConfig, toml::Error> read_config_text(std::string_view text);
// The text read and checked: names, the default profile, duplicates within
// one profile's lists, zero approval timeouts.
Result<RawConfig, ConfigError> parse_config(std::string_view text);
// ASCII letter or digit first, then letters, digits, `_` and `-`.
bool is_valid_profile_name(std::string_view name);

Result<ResolvedProfile, ConfigError> resolve_named(const RawConfig& config, std::string_view name,
                                                   Platform platform);
Result<ResolvedProfile, ConfigError> resolve_default(const RawConfig& config, Platform platform);

// The steps of resolution, for their callers and tests.
Result<policy::SandboxPolicy, ConfigError> profile_to_policy(
    const std::optional<RawFilesystem>& filesystem, const std::optional<RawNetwork>& network,
    const std::optional<RawLocalIpc>& local_ipc, std::string_view profile);
Result<policy::PathSelector, ConfigError> selector_from_raw(const RawSelector& selector,
                                                            std::string_view profile,
                                                            std::string_view key);
Result<policy::CommandSpec, ConfigError> resolve_command(const RawCommand& command,
                                                         std::string_view profile);
Result<ApprovalSettings, ConfigError> resolve_approval(const std::optional<RawApproval>& approval,
                                                       std::string_view profile);

}  // namespace quillmere::config
