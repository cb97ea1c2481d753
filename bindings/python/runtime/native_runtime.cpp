/*
 * Builds a runtime from configuration text and starts sandboxed processes with it. build resolves
 * the profile, checks the grant when the approval mode needs one, and creates the backend; launch
 * then picks the command and hands it to that backend with the stored policy and path context.
 * What build decides is fixed for the runtime's life: launch takes it as const and can only vary
 * the command. Failures carry a kind that tells the configuration, permission, initialization and
 * launch stages apart.
 */
#include "bindings/python/runtime/native_runtime.h"

#include <cstdint>

#include "base/utf8.h"
#include "bindings/python/runtime/launch_inputs.h"
#include "permissions/lowering.h"
#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::runtime {
namespace {

RuntimeFailure failure(RuntimeFailure::Kind kind, std::string message) {
  return {kind, std::move(message)};
}
RuntimeFailure configuration_failure(const RuntimeError& error) {
  return failure(RuntimeFailure::Kind::Configuration, error.display());
}
RuntimeFailure permission_failure(const permissions::LaunchAdapterError& error) {
  return failure(RuntimeFailure::Kind::Permission, error.display());
}

}  // namespace

// Stops at the first argument that fails its check and returns that error; otherwise the copies
// keep their order.
Result<std::vector<NativeString>, policy::CommandSpecError> collect_explicit_arguments(
    std::span<const NativeString> arguments) {
  std::vector<NativeString> collected;
  collected.reserve(arguments.size());
  for (const NativeString& argument : arguments) {
    QM_RETURN_IF_ERROR(policy::check_argument(argument));
    collected.push_back(argument);
  }
  return collected;
}

Result<policy::CommandSpec, std::string> resolve_launch_command(
    const std::optional<policy::CommandSpec>& profile_command, std::span<const NativeString> argv) {
  // An empty argv means the profile's own command, arguments included. This also guarantees that
  // argv[0] exists below.
  if (argv.empty()) {
    if (!profile_command) return Err(std::string(kNoProfileCommand));
    return *profile_command;
  }
  // Wrapped in a lambda so that the early returns carry a CommandSpecError, which is turned into
  // text once, after the call.
  auto built = [&]() -> Result<policy::CommandSpec, policy::CommandSpecError> {
    QM_ASSIGN_OR_RETURN(policy::CommandArgv program, policy::CommandSpec::new_program(argv[0]));
    // argv replaces the profile's arguments as a whole. With only a program given, subspan(1) is
    // empty and so is the argument list.
    QM_ASSIGN_OR_RETURN(program.args, collect_explicit_arguments(argv.subspan(1)));
    policy::CommandSpec command(std::move(program));
    if (!profile_command) return command;
    // An explicit argv changes what is run, not how: environment, stream modes, timeout and
    // working directory still come from the profile.
    command =
        policy::CommandSpec::set_environment(std::move(command), profile_command->environment());
    command.stdin_mode = profile_command->stdin_mode;
    command.stdout_mode = profile_command->stdout_mode;
    command.stderr_mode = profile_command->stderr_mode;
    command.timeout = profile_command->timeout;
    if (!profile_command->working_directory()) return command;
    return policy::CommandSpec::set_working_directory(std::move(command),
                                                      *profile_command->working_directory());
  }();
  if (!built) return Err(built.error().display());
  return std::move(built).value();
}

Result<std::string, std::string> read_toml_file(const NativeString& path) {
  // Full sharing lets the read succeed while another process has the file open for writing or
  // deletion, provided that process shares reading.
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) return Err(win32::os_error_text(file.error()));
  std::string text;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto read = win32::ReadFile(*file, buffer);
    if (!read) return Err(win32::os_error_text(read.error()));
    // A read may return less than the buffer holds, so only zero bytes count as the end of the
    // file.
    if (*read == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  // Checked on the whole text, since a multi-byte character may be split between two 64 KiB reads.
  // Line ends are returned as read.
  if (!utf8::is_valid(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

RuntimeOutcome<NativeRuntime> NativeRuntime::build(RuntimeBuildInput input,
                                                   const BackendFactory& backend_factory) {
  auto config = parse_config_text(input.config_text);
  if (!config) return Err(configuration_failure(config.error()));
  auto profile = resolve_profile(*config, input.profile_name);
  if (!profile) return Err(configuration_failure(profile.error()));
  auto plan = build_effective_path_context(*profile, input.current_directory, input.minimal_path);
  if (!plan) return Err(configuration_failure(plan.error()));

  // Copied, not moved, because the preflight branch gives the whole plan away. Without preflight
  // these copies are what the runtime uses.
  policy::EffectivePathContext path_context = plan->inputs.context;
  policy::ComposedSandbox policy = plan->composed;
  std::optional<NativeString> bound_program;
  const bool preflight = profile->approval.mode != config::PermissionMode::Disabled;
  // Every mode other than disabled needs a grant; the supplied request gives
  // only its identity, and the grant is checked against the request rebuilt
  // here from this profile.
  if (preflight) {
    permissions::ToolIdentity identity =
        launch_tool_identity(input.request ? &*input.request : nullptr, input.config_text);
    auto preflight_plan = profile_preflight_plan(std::move(*plan), profile->command, identity);
    if (!preflight_plan) return Err(permission_failure(preflight_plan.error()));
    // Tested after the plan is built, so a profile that cannot form a request reports that first,
    // even with no grant.
    if (!input.grant) {
      return Err(failure(RuntimeFailure::Kind::Permission, std::string(kPreflightGrantRequired)));
    }
    auto lowered =
        permissions::lower_approved_permissions(*preflight_plan, std::move(*input.grant));
    if (!lowered) return Err(permission_failure(lowered.error()));
    // Replaces the profile's full composition with the approved one; from here on the runtime
    // holds only what the grant allows.
    policy = std::move(lowered->composed);
    // Must be copied before the command is moved into the runtime below. A profile without a
    // command leaves it empty.
    if (profile->command) bound_program = profile->command->program();
  }

  // Created last, so a configuration or permission failure never reaches the backend factory.
  auto backend = backend_factory(input.resource_directory, profile->gateway_limits);
  if (!backend) return Err(failure(RuntimeFailure::Kind::Initialization, backend.error()));
  return NativeRuntime(std::move(path_context), std::move(policy), std::move(profile->command),
                       std::move(bound_program), std::move(backend).value(), preflight);
}

RuntimeOutcome<std::shared_ptr<SandboxProcessState>> NativeRuntime::launch(
    std::shared_ptr<const NativeRuntime> runtime, std::span<const NativeString> argv) {
  // Resolved before the binding check, so a malformed command is a Launch failure even where its
  // program would also be refused.
  auto command = resolve_launch_command(runtime->command_, argv);
  if (!command) return Err(failure(RuntimeFailure::Kind::Launch, std::move(command).error()));
  // Only the program is bound: the arguments, working directory and
  // environment of an explicit argv are the host's to choose. The program is
  // compared exactly, not by its lossy text.
  if (runtime->preflight_ &&
      (!runtime->bound_program_ || command->program() != *runtime->bound_program_)) {
    return Err(failure(RuntimeFailure::Kind::Permission, std::string(kProgramNotBound)));
  }
  auto child = runtime->backend_->launch(*command, runtime->policy_, runtime->path_context_);
  if (!child) return Err(failure(RuntimeFailure::Kind::Launch, child.error().display()));
  return SandboxProcessState::make(std::move(child).value());
}

}  // namespace quillmere::runtime
