// The inputs every profile-based operation of the module starts from: the
// host's runtime paths and their absolute-path rule, the text steps of a
// configuration (line ends, parsing, profile choice), the path context and
// composed sandbox of a resolved profile, the default tool identity and the
// preflight request of a profile. Plain functions without state; none
// touches the interpreter, so the binding calls them with its lock released.
//
//   QM_ASSIGN_OR_RETURN(auto config, parse_config_text(normalize_line_endings(text)));
//   QM_ASSIGN_OR_RETURN(auto profile, resolve_profile(config, profile_name));
//   QM_ASSIGN_OR_RETURN(auto plan, build_effective_path_context(
//       profile, context.current_directory, context.minimal_path));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "base/result.h"
#include "bindings/python/runtime/runtime_error.h"
#include "bindings/python/runtime/tool_defaults.h"
#include "config/resolve.h"
#include "permissions/launch_plan.h"
#include "permissions/request.h"
#include "policy/composed_sandbox.h"

namespace quillmere::runtime {

// The runtime paths a profile is resolved against.
struct ContextPair {
  NativeString current_directory;
  std::optional<NativeString> minimal_path;
};

// The process's current directory, if the system reports it.
std::optional<NativeString> process_current_directory();
// The pair used when the host gives no context: the process's current
// directory ("." when unknown, which the path checks then refuse) and no
// minimal path.
ContextPair default_context();

// Nothing when the path is absolute by Windows rules, else PathNotAbsolute.
Result<void, RuntimeError> require_absolute_path(std::string_view label, const NativeString& path);

// The pair a host supplies, each path checked only for being absolute (no
// existence check, no normalisation); an absent current directory is the
// process's, CurrentDirectoryUnknown when the system reports none.
Result<ContextPair, RuntimeError> make_context(std::optional<NativeString> current_directory,
                                               std::optional<NativeString> minimal_path);

// The root the Root selector and the default minimal path hang from: the
// parent of %SystemRoot% when that is absolute, else the topmost ancestor of
// `base`.
NativeString system_drive_root(const NativeString& base);

// Every CRLF, then every remaining CR, becomes LF.
std::string normalize_line_endings(std::string text);

// Parsing and profile choice; the errors are InvalidProfile with the
// ConfigError texts. An absent or empty name resolves the default profile,
// always for Windows.
Result<config::RawConfig, RuntimeError> parse_config_text(std::string_view text);
Result<config::ResolvedProfile, RuntimeError> resolve_profile(
    const config::RawConfig& config, const std::optional<std::string>& name);

// The path context and composed sandbox of one resolved profile, with the
// inputs they were composed from (the permission model derives the request
// from them and recomposes an approved subset from the same inputs).
struct ProfileLaunchPlan {
  permissions::LoweringInputs inputs;
  policy::ComposedSandbox composed;
};

Result<ProfileLaunchPlan, RuntimeError> build_effective_path_context(
    const config::ResolvedProfile& profile, const NativeString& current_directory,
    const std::optional<NativeString>& minimal_path);

// Parsing, resolution and composition of the text exactly as given; every
// result is dropped.
Result<void, RuntimeError> check_profile(std::string_view toml,
                                         const std::optional<std::string>& profile_name,
                                         const ContextPair& context);

// The program's text for a permission request: unpaired surrogates become
// U+FFFD, so two programs may share one text.
std::string lossy_program_text(const NativeString& program);

// The preflight plan of a profile's launch plan under an identity, its
// request completed with the profile program's text when it has a command.
Result<permissions::PreflightPlan, permissions::LaunchAdapterError> profile_preflight_plan(
    ProfileLaunchPlan plan, const std::optional<policy::CommandSpec>& command,
    const permissions::ToolIdentity& identity);

// The identity a runtime asks with: that of the request supplied with it, or
// the module's defaults with the digest of the (normalised) configuration.
permissions::ToolIdentity launch_tool_identity(const permissions::PermissionRequest* request,
                                               std::string_view text);

// What a host gives for a preflight request: the text, the profile and
// context, and the identity's parts (the digests default to a runtime's own).
struct RequestInputs {
  std::string toml;
  std::optional<std::string> profile_name;
  ContextPair context;
  std::string tool_id = std::string(kDefaultToolId);
  std::string tool_version = std::string(kDefaultToolVersion);
  std::optional<std::string> manifest_digest;
  std::optional<std::string> config_digest;
};

// The preflight request of one profile, completed with the profile's
// program when it has a command; the permission model's failures are
// InvalidProfile, a refused completion wrapped as an invalid request.
Result<permissions::PermissionRequest, RuntimeError> profile_permission_request(
    RequestInputs inputs);

}  // namespace quillmere::runtime
