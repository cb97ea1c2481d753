// The inputs every profile-based operation of the module starts from: the
// host's runtime paths and their absolute-path rule, the text steps of a
// configuration (line ends, parsing, profile choice), the path context and
// composed sandbox of a resolved profile, and the default tool identity.
// Plain functions without state; none touches the interpreter.
//
//   auto config = parse_config_text(normalize_line_endings(text));
//   auto profile = resolve_profile(*config, profile_name);
//   auto plan = build_effective_path_context(*profile, context.current_directory,
//                                            context.minimal_path);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "base/result.h"
#include "bindings/python/lib/errors.h"
#include "config/resolve.h"
#include "permissions/launch_plan.h"
#include "permissions/request.h"
#include "policy/composed_sandbox.h"

namespace quillmere::python {

inline constexpr std::string_view kDefaultToolId = "quillmere-python";
inline constexpr std::string_view kDefaultToolVersion = "0.5.0";
inline constexpr std::string_view kArchitecture = "x86_64";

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

// The path itself when absolute by Windows rules, else
// QuillmereConfigurationError "{label} must be absolute: {path}".
Result<void, PendingError> require_absolute_path(std::string_view label, const NativeString& path);

// The root the Root selector and the default minimal path hang from: the
// parent of %SystemRoot% when that is absolute, else the topmost ancestor of
// `base`.
NativeString system_drive_root(const NativeString& base);

// Every CRLF, then every remaining CR, becomes LF.
std::string normalize_line_endings(std::string text);

// Parsing and profile choice; the errors are the ConfigError texts. An
// absent or empty name resolves the default profile, always for Windows.
Result<config::RawConfig, std::string> parse_config_text(std::string_view text);
Result<config::ResolvedProfile, std::string> resolve_profile(const config::RawConfig& config,
                                                             const std::optional<std::string>& name);

// The path context and composed sandbox of one resolved profile, with the
// inputs they were composed from (the permission model derives the request
// from them and recomposes an approved subset from the same inputs).
struct ProfileLaunchPlan {
  permissions::LoweringInputs inputs;
  policy::ComposedSandbox composed;
};

Result<ProfileLaunchPlan, std::string> build_effective_path_context(
    const config::ResolvedProfile& profile, const NativeString& current_directory,
    const std::optional<NativeString>& minimal_path);

// The identity a runtime asks with: that of the request supplied with it, or
// the module's defaults with the digest of the (normalised) configuration.
permissions::ToolIdentity launch_tool_identity(const permissions::PermissionRequest* request,
                                               std::string_view text);

}  // namespace quillmere::python
