// Profile resolution: the inheritance walk, the layer merge, and the steps
// that turn the merged profile into a resolved profile.
#include "config/resolve.h"

#include <unordered_map>
#include <unordered_set>

#include "config/merge.h"

namespace quillmere::config {
namespace {

// The counterpart of policy_step for command errors, which become invalid_command with the
// profile's name. It has no void branch, so it works only for results that hold a value.
template <class T>
Result<T, ConfigError> command_step(Result<T, policy::CommandSpecError> result,
                                    std::string_view profile) {
  if (!result)
    return Err(ConfigError::invalid_command(std::string(profile), std::move(result).error()));
  return std::move(*result);
}

policy::StdioMode stdio_of(RawStdioMode mode) {
  switch (mode) {
    case RawStdioMode::Inherit:
      return policy::StdioMode::Inherit;
    case RawStdioMode::Null:
      return policy::StdioMode::Null;
    case RawStdioMode::Pipe:
      return policy::StdioMode::Pipe;
  }
  // Reached only by a value outside the enumerators, which then gets no connected stream.
  return policy::StdioMode::Null;
}

// The layers reachable from `name`, each after all of its parents, parents
// in the order of each inherits list, the requested profile last.
Result<std::vector<const std::string*>, ConfigError> layer_order(const RawConfig& config,
                                                                 const std::string& name) {
  // One level of the walk. next_parent is the index of the parent to look at next, so the walk can
  // resume in a frame after a parent above it on the stack is finished. The pointers refer to
  // strings and profiles owned by the configuration or the caller.
  struct Frame {
    const std::string* name;
    const RawProfile* profile;
    std::size_t next_parent;
  };
  // An explicit stack replaces recursion, so long inheritance chains do not use up the call stack.
  // at() relies on the caller having checked that the name exists.
  std::vector<Frame> stack{{&name, &config.profiles.at(name), 0}};
  // Maps each profile on the current chain to its index in the stack, which is where a cycle's
  // chain starts. The views point at the same strings as the frames and stay valid when the stack
  // grows.
  std::unordered_map<std::string_view, std::size_t> visiting{{name, 0}};
  std::unordered_set<std::string_view> done;
  std::vector<const std::string*> layers;
  while (!stack.empty()) {
    Frame& top = stack.back();
    // All parents are finished, so the profile itself can be added. If dev inherits x and y, and
    // both inherit base, the result is base, x, y, dev.
    if (top.next_parent >= top.profile->inherits.size()) {
      visiting.erase(*top.name);
      done.insert(*top.name);
      layers.push_back(top.name);
      stack.pop_back();
      continue;
    }
    // The index moves on before a frame is pushed, so the walk continues with the next parent
    // later. top must not be used after push_back, which may move the frames.
    const std::string& parent = top.profile->inherits[top.next_parent++];
    // A parent reached by a second route keeps its first place and is not added again. This test
    // does not hide cycles, because a profile enters done only after leaving the chain.
    if (done.contains(parent)) continue;
    if (auto on_chain = visiting.find(parent); on_chain != visiting.end()) {
      std::vector<std::string> chain;
      // Lists the chain from the repeated profile onward and leaves out what led to it. If a
      // inherits b, b inherits c and c inherits b, then b has index 1 and the chain reads b, c, b.
      for (std::size_t i = on_chain->second; i < stack.size(); ++i) chain.push_back(*stack[i].name);
      chain.push_back(parent);
      return Err(ConfigError::inheritance_cycle(std::move(chain)));
    }
    auto found = config.profiles.find(parent);
    if (found == config.profiles.end()) return Err(ConfigError::unknown_profile(parent));
    // The size before the push is the index the new frame will have, so this must come before
    // push_back.
    visiting.emplace(found->first, stack.size());
    stack.push_back({&found->first, &found->second, 0});
  }
  return layers;
}

Result<ResolvedProfile, ConfigError> resolve(const RawConfig& config, const std::string& name,
                                             Platform platform) {
  // Must come before layer_order, whose at() would throw for an unknown name instead of returning
  // an error.
  if (!config.profiles.contains(name)) return Err(ConfigError::unknown_profile(name));
  QM_ASSIGN_OR_RETURN(auto layers, layer_order(config, name));
  MergedProfile merged;
  // Layers are applied parents first and the requested profile last, each with its settings for
  // the given platform. The order carries the meaning of inheritance, so it must not be changed.
  // Every name here was found in the configuration, so at() does not throw.
  for (const std::string* layer : layers)
    apply_profile_layer(merged, config.profiles.at(*layer), platform);
  RawPlatformProfile profile = finalize_merged_profile(std::move(merged));

  ResolvedProfile resolved;
  QM_ASSIGN_OR_RETURN(resolved.policy, profile_to_policy(profile.filesystem, profile.network,
                                                         profile.local_ipc, name));
  // A profile without a command is valid and leaves resolved.command empty. Once a command section
  // is present, it must name a program.
  if (profile.command) {
    QM_ASSIGN_OR_RETURN(resolved.command, resolve_command(*profile.command, name));
  }
  // Limits are resolved even without a network section; an empty gateway setting is passed in that
  // case.
  QM_ASSIGN_OR_RETURN(
      resolved.gateway_limits,
      resolve_gateway_limits(
          profile.network ? profile.network->gateway : std::optional<RawGatewayConfig>(), name));
  for (const auto& [root, enabled] : profile.workspace_roots)
    if (enabled) resolved.workspace_roots.emplace_back(NativeString(root), true);
  QM_ASSIGN_OR_RETURN(resolved.approval, resolve_approval(profile.approval, name));
  resolved.description = std::move(profile.description);
  return resolved;
}

}  // namespace

Result<policy::CommandSpec, ConfigError> resolve_command(const RawCommand& command,
                                                         std::string_view profile) {
  using policy::CommandSpec;
  using policy::EnvironmentSpec;
  // Checked after the merge, so a profile may leave out the program as long as a parent supplies
  // it or nobody resolves that profile by itself.
  if (!command.program) return Err(ConfigError::missing_program(std::string(profile)));
  QM_ASSIGN_OR_RETURN(
      auto argv, command_step(CommandSpec::new_program(NativeString(*command.program)), profile));
  if (command.args) {
    std::vector<NativeString> args;
    args.reserve(command.args->size());
    for (const std::string& arg : *command.args) args.emplace_back(arg);
    QM_ASSIGN_OR_RETURN(argv, command_step(CommandSpec::add_args(std::move(argv), args), profile));
  }
  CommandSpec spec(std::move(argv));
  if (command.working_directory) {
    QM_ASSIGN_OR_RETURN(spec,
                        command_step(CommandSpec::set_working_directory(
                                         std::move(spec), NativeString(*command.working_directory)),
                                     profile));
  }
  // Without an environment section the spec keeps the environment it was constructed with.
  if (command.environment) {
    const RawEnvironment& raw = *command.environment;
    // The core set is the starting point unless inherit asks for All or None, so it also applies
    // when inherit is left out.
    EnvironmentSpec environment = EnvironmentSpec::core();
    if (raw.inherit == RawEnvironmentBase::All) environment = EnvironmentSpec::all();
    if (raw.inherit == RawEnvironmentBase::None) environment = EnvironmentSpec::none();
    for (const auto& [pattern, action] : raw.filters) {
      auto filter_action = action == RawEnvironmentFilterAction::Include
                               ? policy::EnvironmentFilterAction::Include
                               : policy::EnvironmentFilterAction::Exclude;
      QM_ASSIGN_OR_RETURN(
          environment,
          command_step(EnvironmentSpec::add_filter(std::move(environment), pattern, filter_action),
                       profile));
    }
    // Variables are set before the removals below. If a name reaches both lists, the removal is
    // the later call; check_profile rejects such a pair only within a single profile.
    for (const auto& [name, value] : raw.set) {
      QM_ASSIGN_OR_RETURN(
          environment, command_step(EnvironmentSpec::set(std::move(environment), NativeString(name),
                                                         NativeString(value)),
                                    profile));
    }
    for (const std::string& name : raw.remove) {
      QM_ASSIGN_OR_RETURN(environment, command_step(EnvironmentSpec::remove(std::move(environment),
                                                                            NativeString(name)),
                                                    profile));
    }
    spec = CommandSpec::set_environment(std::move(spec), std::move(environment));
  }
  if (command.stdio) {
    // Once a stdio section exists, every stream is assigned: an unset stdin becomes Null, and an
    // unset stdout or stderr becomes Pipe. Writing only stdout_mode therefore also fixes the other
    // two. Without the section the spec keeps its own modes.
    spec.stdin_mode = stdio_of(command.stdio->stdin_mode.value_or(RawStdioMode::Null));
    spec.stdout_mode = stdio_of(command.stdio->stdout_mode.value_or(RawStdioMode::Pipe));
    spec.stderr_mode = stdio_of(command.stdio->stderr_mode.value_or(RawStdioMode::Pipe));
  }
  if (command.timeout) {
    const auto& [mode, milliseconds] = *command.timeout;
    // A timeout section needs a mode even when milliseconds are given; a number alone is not taken
    // to mean Limit.
    if (!mode)
      return Err(config_field_error(profile, "command.timeout.mode", FieldMessage::ValueRequired));
    switch (*mode) {
      case RawTimeoutMode::BackendDefault:
      case RawTimeoutMode::Disabled:
        // Milliseconds belong to Limit only, so a number next to the other two modes is an error
        // and not silently dropped.
        if (milliseconds)
          return Err(config_field_error(profile, "command.timeout.milliseconds",
                                        FieldMessage::OnlyValidWithLimit));
        spec.timeout = *mode == RawTimeoutMode::Disabled ? policy::TimeoutPolicy::disabled()
                                                         : policy::TimeoutPolicy::backend_default();
        break;
      case RawTimeoutMode::Limit:
        if (!milliseconds)
          return Err(config_field_error(profile, "command.timeout.milliseconds",
                                        FieldMessage::ValueRequiredForLimit));
        // With mode Limit and 5000 milliseconds, the command gets a limit of five seconds.
        spec.timeout =
            policy::TimeoutPolicy::limit(policy::TimeoutDuration::from_millis(*milliseconds));
        break;
    }
  }
  return spec;
}

Result<ApprovalSettings, ConfigError> resolve_approval(const std::optional<RawApproval>& approval,
                                                       std::string_view profile) {
  // Starts from the defaults in ApprovalSettings and replaces only what was written. An approval
  // section with just timeout_ms 3000 gives mode Disabled, 3000 ms and persistence Session.
  ApprovalSettings settings;
  if (!approval) return settings;
  if (approval->mode) settings.mode = *approval->mode;
  // parse_config already refuses a written zero, but this function can be called directly with
  // records that never went through it, so the rule is enforced here as well.
  if (approval->timeout_ms) {
    // The permission model's rule: an approval timeout is greater than zero.
    if (*approval->timeout_ms == 0)
      return Err(config_field_error(profile, "approval", FieldMessage::ApprovalTimeoutNotPositive));
    settings.timeout_ms = *approval->timeout_ms;
  }
  if (approval->persistence) settings.persistence = *approval->persistence;
  return settings;
}

Result<ResolvedProfile, ConfigError> resolve_named(const RawConfig& config, std::string_view name,
                                                   Platform platform) {
  // The lookup needs a std::string. The temporary lives until resolve returns, which matters
  // because layer_order keeps pointers and views to it during the walk.
  return resolve(config, std::string(name), platform);
}

Result<ResolvedProfile, ConfigError> resolve_default(const RawConfig& config, Platform platform) {
  // parse_config accepts a configuration without a default profile, so its absence is reported
  // here. An unknown default is caught again by resolve.
  if (!config.default_profile) return Err(ConfigError::no_default_profile());
  return resolve(config, *config.default_profile, platform);
}

}  // namespace quillmere::config
