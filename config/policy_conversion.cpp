// A merged profile's filesystem, network and local-IPC sections turned into
// the requested sandbox policy through the policy model's builders.
#include "base/quote.h"
#include "config/resolve.h"
#include "policy/local_ipc.h"
#include "policy/selector.h"

namespace quillmere::config {
namespace {

using policy::PathSelector;
using policy::PathSelectorKind;
using policy::PolicyError;

// The keys that errors name. selector_from_raw takes its key as an argument, so a rule's own path
// and its read-only subpaths can share that function and still be told apart in the message.
constexpr std::string_view kRulePath = "filesystem.rules.path";
constexpr std::string_view kRulePattern = "filesystem.rules.pattern";
constexpr std::string_view kReadOnlySubpaths = "filesystem.rules.read_only_subpaths";

// Passes a policy-model result on, its error becoming InvalidPolicy.
template <class T>
Result<T, ConfigError> policy_step(Result<T, PolicyError> result, std::string_view profile) {
  if (!result) return Err(config_policy_error(profile, std::move(result).error()));
  // A Result<void> holds no value to move out, so the void case needs its own branch. It has to be
  // if constexpr, because the other branch would not compile for void.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

policy::FilesystemAccess access_of(RawAccessMode access) {
  switch (access) {
    case RawAccessMode::Read:
      return policy::FilesystemAccess::Read;
    case RawAccessMode::Write:
      return policy::FilesystemAccess::Write;
    case RawAccessMode::Deny:
      return policy::FilesystemAccess::Deny;
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast. It then
  // denies instead of granting access.
  return policy::FilesystemAccess::Deny;
}

policy::NetworkAccess access_of(RawDomainAccess access) {
  // Anything other than Allow becomes Deny. This overload serves domain rules and unix socket
  // rules alike.
  return access == RawDomainAccess::Allow ? policy::NetworkAccess::Allow
                                          : policy::NetworkAccess::Deny;
}

// Separates the two kinds of rule in filesystem_policy: globs carry a pattern and no path, while
// the other targets go through selector_from_raw, which has no glob case.
bool is_glob(RawFilesystemTarget target) {
  return target == RawFilesystemTarget::AbsoluteGlob ||
         target == RawFilesystemTarget::WorkspaceGlob;
}

Result<policy::FilesystemPolicy, ConfigError> filesystem_policy(const RawFilesystem& section,
                                                                std::string_view profile) {
  using policy::FilesystemPolicy;
  // Starts from the policy with the default protected paths, which stays in place unless the mode
  // is Unrestricted or External. The steps below then move the policy into a builder call and take
  // the result back, so an error at any step abandons the whole policy.
  FilesystemPolicy policy = FilesystemPolicy::default_protected_paths();
  if (section.mode == RawFilesystemMode::Unrestricted ||
      section.mode == RawFilesystemMode::External) {
    policy = FilesystemPolicy{};
    // These two modes start without protected paths. Rules and additional_protected_paths from the
    // section are still added below, so a path listed there is protected even in these modes.
    policy.protected_paths.clear();
    policy.mode = section.mode == RawFilesystemMode::Unrestricted
                      ? policy::FilesystemMode::Unrestricted
                      : policy::FilesystemMode::External;
  }
  for (const RawFilesystemRule& raw : section.rules) {
    policy::FilesystemRuleTarget target;
    if (is_glob(raw.target)) {
      // A glob must have a pattern and no path. With both a path and a missing pattern at fault,
      // the path is the one reported, because it is tested first.
      if (raw.path)
        return Err(config_field_error(profile, kRulePath, FieldMessage::NotAllowedForGlob));
      if (!raw.pattern)
        return Err(config_field_error(profile, kRulePattern, FieldMessage::ValueRequired));
      auto anchor = raw.target == RawFilesystemTarget::AbsoluteGlob ? policy::GlobAnchor::Absolute
                                                                    : policy::GlobAnchor::Workspace;
      QM_ASSIGN_OR_RETURN(auto glob, policy_step(policy::FilesystemGlobRule::parse(
                                                     NativeString(*raw.pattern), anchor),
                                                 profile));
      // A glob rule may not set missing_path. The test runs after the pattern has been parsed, so
      // a bad pattern is reported before this.
      if (raw.missing_path)
        return Err(config_field_error(profile, "filesystem.rules.missing_path",
                                      FieldMessage::NotAllowedForGlob));
      target = policy::FilesystemRuleTarget::from_glob(std::move(glob));
    } else {
      // The reverse of the glob case: a pattern is refused here. Whether a path is required or
      // forbidden depends on the target and is settled by selector_from_raw.
      if (raw.pattern)
        return Err(config_field_error(profile, kRulePattern, FieldMessage::NotAllowedForScope));
      QM_ASSIGN_OR_RETURN(auto selector,
                          selector_from_raw(RawSelector{raw.target, raw.path}, profile, kRulePath));
      target = policy::FilesystemRuleTarget::from_selector(std::move(selector));
    }
    QM_ASSIGN_OR_RETURN(auto rule, policy_step(policy::FilesystemRule::make(std::move(target),
                                                                            access_of(raw.access)),
                                               profile));
    // Without a written value the rule keeps the behaviour FilesystemRule::make gave it, so this
    // must not assign a default of its own.
    if (raw.missing_path) {
      rule.missing_path = *raw.missing_path == RawMissingPathBehavior::Skip
                              ? policy::MissingPathBehavior::Skip
                              : policy::MissingPathBehavior::Error;
    }
    // Subpaths are added while the rule is still a local value, since add_rule below moves it into
    // the policy. Each one is a selector with its own target, so a subpath may be absolute while
    // the rule is relative to the workspace, as far as this function is concerned.
    for (const RawSelector& subpath : raw.read_only_subpaths) {
      QM_ASSIGN_OR_RETURN(auto selector, selector_from_raw(subpath, profile, kReadOnlySubpaths));
      QM_ASSIGN_OR_RETURN(rule, policy_step(policy::FilesystemRule::add_read_only_subpath(
                                                std::move(rule), std::move(selector)),
                                            profile));
    }
    QM_ASSIGN_OR_RETURN(
        policy,
        policy_step(FilesystemPolicy::add_rule(std::move(policy), std::move(rule)), profile));
  }
  for (const std::string& path : section.additional_protected_paths) {
    QM_ASSIGN_OR_RETURN(policy, policy_step(FilesystemPolicy::add_protected_path(
                                                std::move(policy), NativeString(path)),
                                            profile));
  }
  // Applied after all rules and protected paths are in, so it works on the complete policy. Only
  // an explicit true has an effect; an unset or false value leaves the policy alone.
  if (section.security && section.security->dangerously_allow_git_write == true)
    policy = FilesystemPolicy::allow_git_write(std::move(policy));
  if (section.glob_scan_max_depth) {
    // Zero is refused here with the config key in the message, before the value reaches the
    // builder. Leaving the depth out is different from zero and skips this block.
    if (*section.glob_scan_max_depth == 0)
      return Err(config_field_error(profile, "filesystem.glob_scan_max_depth",
                                    FieldMessage::NotGreaterThanZero));
    QM_ASSIGN_OR_RETURN(
        policy,
        policy_step(FilesystemPolicy::set_glob_scan_max_depth(
                        std::move(policy), static_cast<std::size_t>(*section.glob_scan_max_depth)),
                    profile));
  }
  // Runs last because it looks at the finished policy; the builder calls before it saw only the
  // parts added so far.
  QM_RETURN_IF_ERROR(policy_step(policy.check_local_settings(), profile));
  return policy;
}

Result<policy::NetworkPolicy, ConfigError> network_policy(const RawNetwork& section,
                                                          const RawLocalIpc& local_ipc,
                                                          std::string_view profile) {
  using policy::DomainMode;
  using policy::NetworkMode;
  using policy::NetworkPolicy;
  using policy::UnixSocketMode;
  // Counts the sockets of the local-IPC section, not the network section's own unix_sockets rules.
  // Named pipes do not count either.
  bool sockets = !local_ipc.unix_sockets.empty();
  NetworkPolicy policy;
  auto mode = section.mode;
  // With no mode written, listing a local-IPC socket turns the network on. For example, one socket
  // and no mode give Enabled with the Restricted socket mode, while no socket and no mode give
  // Disabled.
  if (!mode) mode = sockets ? RawNetworkMode::Enabled : RawNetworkMode::Disabled;
  switch (*mode) {
    case RawNetworkMode::Disabled:
      // Disabled keeps the values of a default-constructed NetworkPolicy, so those defaults decide
      // what a profile without network settings gets.
      break;
    case RawNetworkMode::Enabled:
      policy.mode = NetworkMode::Enabled;
      policy.domain_mode = DomainMode::Enabled;
      policy.unix_socket_mode = sockets ? UnixSocketMode::Restricted : UnixSocketMode::Disabled;
      break;
    case RawNetworkMode::External:
      policy.mode = NetworkMode::External;
      break;
  }
  // Explicit modes replace what the switch chose, so they have to come after it. The casts carry
  // over the bare number: the raw enums and the policy enums must keep matching values, and
  // reordering one of them would silently change the meaning of a setting.
  if (section.domain_mode) policy.domain_mode = static_cast<DomainMode>(*section.domain_mode);
  if (section.unix_socket_mode)
    policy.unix_socket_mode = static_cast<UnixSocketMode>(*section.unix_socket_mode);
  if (section.local_network_access == RawLocalNetworkAccess::Allow)
    policy.local_network_access = policy::LocalNetworkAccess::Allow;
  for (const RawDomainRule& rule : section.domains) {
    QM_ASSIGN_OR_RETURN(policy,
                        policy_step(NetworkPolicy::add_domain_rule(std::move(policy), rule.pattern,
                                                                   access_of(rule.access)),
                                    profile));
  }
  for (const RawUnixSocketRule& rule : section.unix_sockets) {
    QM_ASSIGN_OR_RETURN(
        policy, policy_step(NetworkPolicy::add_unix_socket_rule(
                                std::move(policy), NativeString(rule.path), access_of(rule.access)),
                            profile));
  }
  // Local-IPC sockets are classified first, and the path that comes back is what gets added. They
  // have no access field and are always added as Allow, unlike the network section's socket rules
  // above, which carry their own access.
  for (const std::string& path : local_ipc.unix_sockets) {
    QM_ASSIGN_OR_RETURN(NativeString socket,
                        policy_step(policy::classify_local_ipc_path(NativeString(path)), profile));
    QM_ASSIGN_OR_RETURN(
        policy,
        policy_step(NetworkPolicy::add_local_ipc_endpoints(
                        std::move(policy), policy::LocalIpcEndpoint::unix_socket(std::move(socket)),
                        policy::NetworkAccess::Allow),
                    profile));
  }
  // Pipe names are validated before being added, again as Allow. An invalid name ends the
  // conversion with an error for the profile.
  for (const std::string& name : local_ipc.named_pipes) {
    QM_ASSIGN_OR_RETURN(auto pipe,
                        policy_step(policy::validate_named_pipe_name(NativeString(name)), profile));
    QM_ASSIGN_OR_RETURN(
        policy, policy_step(NetworkPolicy::add_local_ipc_endpoints(
                                std::move(policy), std::move(pipe), policy::NetworkAccess::Allow),
                            profile));
  }
  // Checks the modes and rules together once everything is added, since the explicit modes above
  // may not fit the rules that were listed.
  QM_RETURN_IF_ERROR(policy_step(policy.check_local_settings(), profile));
  return policy;
}

}  // namespace

Result<PathSelector, ConfigError> selector_from_raw(const RawSelector& selector,
                                                    std::string_view profile,
                                                    std::string_view key) {
  const auto& path = selector.path;
  // For targets that stand for a fixed place. A path written next to one of them is an error
  // instead of being ignored.
  auto no_path = [&](PathSelectorKind kind) -> Result<PathSelector, ConfigError> {
    if (path) return Err(config_field_error(profile, key, FieldMessage::PathNotAllowed));
    return PathSelector::of(kind);
  };
  switch (selector.target) {
    case RawFilesystemTarget::Absolute: {
      // Absolute and Workspace need a path, and its absence is reported under the caller's key. A
      // path that is present but malformed comes back from the policy model as InvalidPolicy.
      if (!path) return Err(config_field_error(profile, key, FieldMessage::PathRequired));
      QM_ASSIGN_OR_RETURN(
          auto valid, policy_step(policy::validate_absolute_path(NativeString(*path)), profile));
      return PathSelector::absolute(std::move(valid));
    }
    case RawFilesystemTarget::Workspace:
      if (!path) return Err(config_field_error(profile, key, FieldMessage::PathRequired));
      return policy_step(policy::workspace_relative_path(NativeString(*path)), profile);
    case RawFilesystemTarget::WorkspaceRoot:
      // Has the same rule as no_path, but yields the current relative path instead of a
      // PathSelectorKind, so it cannot use that helper.
      if (path) return Err(config_field_error(profile, key, FieldMessage::PathNotAllowed));
      return policy::current_relative_path();
    case RawFilesystemTarget::Root:
      return no_path(PathSelectorKind::Root);
    case RawFilesystemTarget::Minimal:
      return no_path(PathSelectorKind::Minimal);
    case RawFilesystemTarget::Tmpdir:
      return no_path(PathSelectorKind::Tmpdir);
    case RawFilesystemTarget::SlashTmp:
      return no_path(PathSelectorKind::SlashTmp);
    case RawFilesystemTarget::AbsoluteGlob:
    case RawFilesystemTarget::WorkspaceGlob:
      break;
  }
  // Reached by the glob targets. filesystem_policy handles a glob rule before calling here, so
  // from there only a glob used as a read-only subpath ends up with this error.
  return Err(config_field_error(
      profile, key,
      fill(field_message(FieldMessage::UnsupportedSelector), {variant_name(selector.target)})));
}

Result<policy::SandboxPolicy, ConfigError> profile_to_policy(
    const std::optional<RawFilesystem>& filesystem, const std::optional<RawNetwork>& network,
    const std::optional<RawLocalIpc>& local_ipc, std::string_view profile) {
  policy::SandboxPolicy policy;
  // A missing section is converted as a default-constructed one, so a profile without a filesystem
  // section still gets the default protected paths or whatever its default mode calls for.
  QM_ASSIGN_OR_RETURN(policy.filesystem,
                      filesystem_policy(filesystem.value_or(RawFilesystem{}), profile));
  QM_ASSIGN_OR_RETURN(policy.network, network_policy(network.value_or(RawNetwork{}),
                                                     local_ipc.value_or(RawLocalIpc{}), profile));
  // Each half has already passed its own check; this one covers the combined policy.
  QM_RETURN_IF_ERROR(policy_step(policy.check_local_settings(), profile));
  return policy;
}

}  // namespace quillmere::config
