/*
 * Takes configuration text and host paths to a composed sandbox and, on request, to a permission
 * request. Text is parsed, a profile is resolved from it, build_effective_path_context turns the
 * profile's paths into a context and composes the sandbox, and profile_preflight_plan derives the
 * request from that plan. The steps run in this order because each consumes the one before, and
 * the first failure ends the chain as a RuntimeError. No state is kept between calls; what varies
 * outside the arguments is the process's current directory, its temp path and SystemRoot.
 */
#include "bindings/python/runtime/launch_inputs.h"

#include <vector>

#include "base/sha256.h"
#include "permissions/error.h"
#include "permissions/lowering.h"
#include "policy/composition.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "policy/selector.h"
#include "win32/environment.h"
#include "win32/file.h"

namespace quillmere::runtime {
namespace {

// An unreported temp path is an empty result, not an error; the caller then goes on without one.
std::optional<NativeString> system_temp_directory() {
  auto temp = win32::temp_path();
  if (!temp) return std::nullopt;
  return NativeString::from_utf16(*temp);
}

// The drive root below the parsed base, as system_drive_root.
NativeString drive_root_of(const policy::ParsedPath& base) {
  if (auto system_root = win32::get_environment_variable(u"SystemRoot")) {
    // With SystemRoot C:\Windows the parent is C:\, whatever drive the base is on. A value with no
    // absolute parent, such as a relative Windows or a bare C:\, falls through to the base's own
    // topmost ancestor.
    auto parent = policy::parent_of(policy::ParsedPath(std::move(*system_root)));
    if (parent && policy::native_path_is_absolute(*parent)) return *parent;
  }
  return policy::topmost_ancestor(base);
}

}  // namespace

std::optional<NativeString> process_current_directory() {
  auto directory = win32::current_directory();
  if (!directory) return std::nullopt;
  return NativeString::from_utf16(*directory);
}

ContextPair default_context() {
  return {process_current_directory().value_or(NativeString(".")), std::nullopt};
}

Result<void, RuntimeError> require_absolute_path(std::string_view label, const NativeString& path) {
  if (policy::native_path_is_absolute(path)) return {};
  return Err(RuntimeError::path_not_absolute(label, path));
}

Result<ContextPair, RuntimeError> make_context(std::optional<NativeString> current_directory,
                                               std::optional<NativeString> minimal_path) {
  // Only a missing directory is looked up. A relative one given by the host is refused below, not
  // joined to the process's directory.
  if (!current_directory) {
    current_directory = process_current_directory();
    if (!current_directory) return Err(RuntimeError::current_directory_unknown());
  }
  QM_RETURN_IF_ERROR(require_absolute_path("current_directory", *current_directory));
  // Checked second, so when both paths are relative the error names current_directory.
  if (minimal_path) QM_RETURN_IF_ERROR(require_absolute_path("minimal_path", *minimal_path));
  return ContextPair{std::move(*current_directory), std::move(minimal_path)};
}

NativeString system_drive_root(const NativeString& base) {
  return drive_root_of(policy::ParsedPath(base));
}

std::string normalize_line_endings(std::string text) {
  std::string out;
  // The output is never longer than the input, since each step writes one character and reads one
  // or two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CRLF pair, so the pair gives one LF. In "\r\r\n" the first CR has no LF
      // after it and gives its own, two in total.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<config::RawConfig, RuntimeError> parse_config_text(std::string_view text) {
  auto config = config::parse_config(text);
  if (!config) return Err(RuntimeError::from(config.error()));
  return std::move(config).value();
}

Result<config::ResolvedProfile, RuntimeError> resolve_profile(
    const config::RawConfig& config, const std::optional<std::string>& name) {
  // The presence test must come first, as an absent name cannot be dereferenced. An unknown
  // non-empty name is an error; it does not fall back to the default profile.
  auto profile = name && !name->empty()
                     ? config::resolve_named(config, *name, config::Platform::Windows)
                     : config::resolve_default(config, config::Platform::Windows);
  if (!profile) return Err(RuntimeError::from(profile.error()));
  return std::move(profile).value();
}

Result<ProfileLaunchPlan, RuntimeError> build_effective_path_context(
    const config::ResolvedProfile& profile, const NativeString& current_directory,
    const std::optional<NativeString>& minimal_path) {
  using policy::EffectivePathContext;
  auto policy_error = [](const policy::PolicyError& error) { return RuntimeError::from(error); };

  // The current directory is parsed once for every check and join below.
  const policy::ParsedPath current(current_directory);

  // The launch's workspace roots: relative ones below the current directory,
  // all in their native display form.
  std::vector<NativeString> roots;
  for (const auto& [root, enabled] : profile.workspace_roots) {
    // Disabled roots are dropped before any check, so a disabled entry with parent traversal does
    // not refuse the profile.
    if (!enabled) continue;
    const policy::ParsedPath parsed(root);
    // Tested on the root as written, before the join, and for absolute roots too. The error then
    // shows the host's own text instead of a joined path.
    if (parsed.has_parent_traversal()) {
      return Err(RuntimeError::workspace_root_parent_traversal(root));
    }
    // With the current directory C:\w, src becomes C:\w\src, while D:\shared keeps its own drive.
    roots.push_back(parsed.is_absolute() ? parsed.display()
                                         : policy::join_native_path(current, parsed).display());
  }

  // The context is moved into each add call and comes back in the result. Between a call and the
  // move back, only added holds it, so context must not be read there.
  EffectivePathContext context = EffectivePathContext::make();
  NativeString drive_root = drive_root_of(current);
  auto added = EffectivePathContext::add_root(std::move(context), drive_root);
  if (!added) return Err(policy_error(added.error()));
  // A given path replaces the default entirely. Otherwise the default hangs from the drive root
  // found above: E:\Sys gives E:\Sys\Windows\System32.
  NativeString minimal =
      minimal_path ? *minimal_path
                   : policy::join_native_path(drive_root, NativeString("Windows\\System32"));
  added = EffectivePathContext::add_minimal_path(std::move(*added), std::move(minimal));
  if (!added) return Err(policy_error(added.error()));
  context = std::move(*added);

  // Reuses the parsed form. Since this comes after the drive root and minimal path, a fault in
  // either of those is reported before one in the current directory.
  auto checked_current = policy::validate_absolute_path(current);
  if (!checked_current) return Err(policy_error(checked_current.error()));
  context.current_directory = std::move(*checked_current);
  // A missing temp directory leaves tmpdir as make() set it, but one that is reported and fails
  // validation refuses the whole plan.
  if (auto temp = system_temp_directory()) {
    auto checked = policy::validate_absolute_path(std::move(*temp));
    if (!checked) return Err(policy_error(checked.error()));
    context.tmpdir = std::move(*checked);
  }
  // Added in the order collected; the move back readies context for the next turn.
  for (const NativeString& root : roots) {
    added = EffectivePathContext::add_workspace_root(std::move(context), root);
    if (!added) return Err(policy_error(added.error()));
    context = std::move(*added);
  }

  policy::EnvironmentSpec environment =
      profile.command ? profile.command->environment() : policy::EnvironmentSpec::core();
  // Stays empty when no root is enabled, which keeps "no workspace roots" distinct from an empty
  // list.
  std::optional<std::vector<NativeString>> workspace_roots;
  if (!roots.empty()) {
    auto validated = permissions::validate_workspace_roots(roots);
    if (!validated) return Err(RuntimeError::from(validated.error()));
    workspace_roots = std::move(*validated);
  }

  // The drive root, minimal path, temp directory and roots are all in the context by now; it is
  // moved away here and must be complete.
  permissions::LoweringInputs inputs{
      .policy = profile.policy,
      .ceiling = policy::PolicyCeiling::unbounded(),
      .context = std::move(context),
      .workspace_roots = std::move(workspace_roots),
      .environment = std::move(environment),
      .external_owner = std::nullopt,
  };
  // Composed from the finished inputs before they move into the plan, so the two members of the
  // result always belong together.
  auto composed = policy::compose_sandbox(inputs.composition_request());
  if (!composed) return Err(RuntimeError::from(composed.error()));
  return ProfileLaunchPlan{std::move(inputs), std::move(composed).value()};
}

Result<void, RuntimeError> check_profile(std::string_view toml,
                                         const std::optional<std::string>& profile_name,
                                         const ContextPair& context) {
  QM_ASSIGN_OR_RETURN(auto config, parse_config_text(toml));
  QM_ASSIGN_OR_RETURN(auto profile, resolve_profile(config, profile_name));
  QM_RETURN_IF_ERROR(
      build_effective_path_context(profile, context.current_directory, context.minimal_path));
  return {};
}

std::string lossy_program_text(const NativeString& program) { return program.display(); }

Result<permissions::PreflightPlan, permissions::LaunchAdapterError> profile_preflight_plan(
    ProfileLaunchPlan plan, const std::optional<policy::CommandSpec>& command,
    const permissions::ToolIdentity& identity) {
  // Only plan.inputs is given away; plan.composed is a separate member and still whole when it is
  // read in the same call.
  QM_ASSIGN_OR_RETURN(auto preflight, permissions::PermissionSet::from_launch_plan(
                                          std::move(plan.inputs), plan.composed, identity));
  // Without a command there is no program to name, and the request stays as derived.
  if (!command) return preflight;
  // The text put in the request is lossy. The exact comparison of programs is made in
  // NativeRuntime::launch.
  auto completed = permissions::PermissionRequest::make(std::move(preflight),
                                                        lossy_program_text(command->program()));
  if (!completed) return Err(permissions::LaunchAdapterError::invalid_request(completed.error()));
  return std::move(completed).value();
}

permissions::ToolIdentity launch_tool_identity(const permissions::PermissionRequest* request,
                                               std::string_view text) {
  // A supplied request's identity is taken whole, and the text is then not hashed at all.
  if (request != nullptr) return request->identity();
  return permissions::ToolIdentity{
      .tool_id = std::string(kDefaultToolId),
      .tool_version = std::string(kDefaultToolVersion),
      .manifest_digest = sha256_hex(kDefaultToolId),
      .config_digest = sha256_hex(text),
      .platform = permissions::TargetPlatform::Windows,
      .architecture = std::string(kArchitecture),
  };
}

Result<permissions::PermissionRequest, RuntimeError> profile_permission_request(
    RequestInputs inputs) {
  // Normalised before both hashing and parsing, so the same configuration saved with CRLF or LF
  // gives one config digest.
  std::string text = normalize_line_endings(std::move(inputs.toml));
  // The defaults are a runtime's own, so that a default request matches the
  // runtime built from the same text. The default manifest digest is that of
  // the module's name, whatever tool id is given.
  permissions::ToolIdentity identity = launch_tool_identity(nullptr, text);
  identity.tool_id = std::move(inputs.tool_id);
  identity.tool_version = std::move(inputs.tool_version);
  // Each digest is replaced on its own; an absent one keeps the default computed above.
  if (inputs.manifest_digest) identity.manifest_digest = std::move(*inputs.manifest_digest);
  if (inputs.config_digest) identity.config_digest = std::move(*inputs.config_digest);
  QM_ASSIGN_OR_RETURN(auto config, parse_config_text(text));
  QM_ASSIGN_OR_RETURN(auto profile, resolve_profile(config, inputs.profile_name));
  QM_ASSIGN_OR_RETURN(auto plan,
                      build_effective_path_context(profile, inputs.context.current_directory,
                                                   inputs.context.minimal_path));
  // The profile was passed by const reference to the step before, so its command is still there to
  // complete the request.
  auto preflight = profile_preflight_plan(std::move(plan), profile.command, identity);
  if (!preflight) return Err(RuntimeError::from(preflight.error()));
  return std::move(preflight->request);
}

}  // namespace quillmere::runtime
