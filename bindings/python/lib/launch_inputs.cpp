/*
 * Turns configuration text and the host's paths into the inputs and composed sandbox of a launch.
 * The text is parsed, a profile is picked from it, and build_effective_path_context resolves that
 * profile's paths against a drive root and composes its policy. The path helpers work on split
 * pieces, so prefix, root and names are told apart by kind and not by searching for backslashes.
 * Failures travel as values: display texts from the profile steps, a PendingError from the
 * absolute-path check. Environment variables, the temp path and the current directory are read
 * afresh on each use, so two calls can differ.
 */
#include "bindings/python/lib/launch_inputs.h"

#include <vector>

#include "base/quote.h"
#include "base/sha256.h"
#include "permissions/lowering.h"
#include "policy/composition.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "policy/selector.h"
#include "win32/environment.h"
#include "win32/file.h"

namespace quillmere::python {
namespace {

using policy::NativeComponentKind;

// The path made of the first `count` pieces of a split path.
NativeString rebuild(const policy::SplitPath& split, std::size_t count) {
  std::u16string out;
  // True while the last thing written was a name, so the next name needs a separator. The pieces
  // `C:`, root, `Windows`, `System32` give `C:\Windows\System32`: the root writes its own
  // backslash and only the second name adds one.
  bool after_name = false;
  for (std::size_t i = 0; i < count; ++i) {
    const policy::PathPiece& piece = split.pieces[i];
    switch (piece.kind) {
      case NativeComponentKind::Prefix:
        out += piece.text;
        break;
      case NativeComponentKind::RootDir:
        out += u'\\';
        after_name = false;
        // Skips the update after the switch, which would count the root as a name and double the
        // backslash before the next piece.
        continue;
      case NativeComponentKind::CurDir:
        // Dropped without touching after_name, so the pieces `a`, `.`, `b` still join as `a\b`.
        continue;
      case NativeComponentKind::ParentDir:
      case NativeComponentKind::Normal:
        if (after_name) out += u'\\';
        out += piece.kind == NativeComponentKind::ParentDir ? u".." : piece.text;
        break;
    }
    // A prefix leaves this false: `C:` followed directly by `a` has to stay `C:a`, since a
    // backslash between them would turn a drive-relative path into an absolute one.
    after_name = piece.kind != NativeComponentKind::Prefix;
  }
  return NativeString::from_utf16(out);
}

// The parent directory: the path without its last name, or nothing for a
// path that is only a prefix and root (or empty).
std::optional<NativeString> parent_of(const NativeString& path) {
  policy::SplitPath split = policy::split_native_path(path.to_utf16());
  // Counts back from the end over `.` pieces to the last name. For prefix, root and `Windows` it
  // stops at 3, and the first 2 pieces rebuild to `C:\`.
  std::size_t last = split.pieces.size();
  while (last > 0) {
    NativeComponentKind kind = split.pieces[last - 1].kind;
    // A `..` is cut off like any other name and not resolved, so `a\..` gives `a`.
    if (kind == NativeComponentKind::Normal || kind == NativeComponentKind::ParentDir) break;
    if (kind != NativeComponentKind::CurDir) return std::nullopt;
    --last;
  }
  if (last == 0) return std::nullopt;
  // A lone relative name gives an empty path here, not nullopt, so a caller that needs an absolute
  // parent has to test for that, as system_drive_root does.
  return rebuild(split, last - 1);
}

// The prefix and root of the path: what is left once every name is stripped.
NativeString topmost_ancestor(const NativeString& path) {
  policy::SplitPath split = policy::split_native_path(path.to_utf16());
  // Ends at the first piece that is neither prefix nor root: `D:\work\app` gives `D:\`, and a
  // relative path such as `work\app` gives an empty one.
  std::size_t count = 0;
  while (count < split.pieces.size() &&
         (split.pieces[count].kind == NativeComponentKind::Prefix ||
          split.pieces[count].kind == NativeComponentKind::RootDir)) {
    ++count;
  }
  return rebuild(split, count);
}

// The host imposes nothing beyond the profile: every question is decided by
// the profile's own (requested) policy.
policy::PolicyCeiling unbounded_ceiling() {
  // A limit that is not opened here keeps the default of PolicyCeiling, so a new one has to be
  // added to this list if the profile alone is to decide it.
  policy::PolicyCeiling ceiling;
  ceiling.policy.filesystem.mode = policy::FilesystemMode::Unrestricted;
  ceiling.policy.network.mode = policy::NetworkMode::Enabled;
  ceiling.policy.network.domain_mode = policy::DomainMode::Enabled;
  ceiling.policy.network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  ceiling.policy.network.local_network_access = policy::LocalNetworkAccess::Allow;
  ceiling.environment = policy::EnvironmentSpec::all();
  return ceiling;
}

std::optional<NativeString> system_temp_directory() {
  auto temp = win32::temp_path();
  if (!temp) return std::nullopt;
  return NativeString::from_utf16(*temp);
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

Result<void, PendingError> require_absolute_path(std::string_view label, const NativeString& path) {
  if (policy::native_path_is_absolute(path)) return {};
  return Err(configuration_error_from_string(fill("{} must be absolute: {}", {label, path.display()})));
}

NativeString system_drive_root(const NativeString& base) {
  if (auto system_root = win32::get_environment_variable(u"SystemRoot")) {
    auto parent = parent_of(NativeString::from_utf16(*system_root));
    // With `C:\Windows` this returns `C:\`. A relative value, or one with no name to strip, is
    // passed over in favour of the base path.
    if (parent && policy::native_path_is_absolute(*parent)) return *parent;
  }
  return topmost_ancestor(base);
}

std::string normalize_line_endings(std::string text) {
  std::string out;
  out.reserve(text.size());
  // One pass is enough: a CR writes one LF and swallows an LF right behind it, so CR LF CR becomes
  // two LFs. The output is never longer than the input, which is why a single reserve covers it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<config::RawConfig, std::string> parse_config_text(std::string_view text) {
  auto config = config::parse_config(text);
  if (!config) return Err(config.error().display());
  return std::move(config).value();
}

Result<config::ResolvedProfile, std::string> resolve_profile(const config::RawConfig& config,
                                                             const std::optional<std::string>& name) {
  auto profile = name && !name->empty()
                     ? config::resolve_named(config, *name, config::Platform::Windows)
                     : config::resolve_default(config, config::Platform::Windows);
  if (!profile) return Err(profile.error().display());
  return std::move(profile).value();
}

Result<ProfileLaunchPlan, std::string> build_effective_path_context(
    const config::ResolvedProfile& profile, const NativeString& current_directory,
    const std::optional<NativeString>& minimal_path) {
  using policy::EffectivePathContext;

  // The launch's workspace roots: relative ones below the current directory,
  // all in their native display form.
  std::vector<NativeString> roots;
  for (const auto& [root, enabled] : profile.workspace_roots) {
    // Disabled roots are skipped before any check, so a disabled entry with `..` in it does not
    // fail the launch.
    if (!enabled) continue;
    // Tested on the root as written, before the join, because `..\other` would otherwise climb out
    // of the current directory it is placed below.
    if (policy::path_has_parent_traversal(root)) {
      return Err(fill("workspace root contains parent traversal: {}", {root.display()}));
    }
    NativeString joined = policy::native_path_is_absolute(root)
                              ? root
                              : policy::join_native_path(current_directory, root);
    roots.push_back(policy::native_path_display(joined));
  }

  auto policy_text = [](const policy::PolicyError& error) { return error.display(); };
  EffectivePathContext context = EffectivePathContext::make();
  NativeString drive_root = system_drive_root(current_directory);
  // Each add step takes the context by move and hands it back in `added`. Until `context` is
  // assigned again it is moved-from, and only the error returns may leave it that way.
  auto added = EffectivePathContext::add_root(std::move(context), drive_root);
  if (!added) return Err(policy_text(added.error()));
  // With a drive root of `C:\` the default is `C:\Windows\System32`.
  NativeString minimal =
      minimal_path ? *minimal_path
                   : policy::join_native_path(drive_root, NativeString("Windows\\System32"));
  added = EffectivePathContext::add_minimal_path(std::move(*added), std::move(minimal));
  if (!added) return Err(policy_text(added.error()));
  context = std::move(*added);

  auto current = policy::validate_absolute_path(current_directory);
  if (!current) return Err(policy_text(current.error()));
  context.current_directory = std::move(*current);
  // A temp directory the system does not report is tolerated and leaves tmpdir as make() set it;
  // one that is reported but fails validation ends the build.
  if (auto temp = system_temp_directory()) {
    auto checked = policy::validate_absolute_path(std::move(*temp));
    if (!checked) return Err(policy_text(checked.error()));
    context.tmpdir = std::move(*checked);
  }
  for (const NativeString& root : roots) {
    added = EffectivePathContext::add_workspace_root(std::move(context), root);
    if (!added) return Err(policy_text(added.error()));
    context = std::move(*added);
  }

  policy::EnvironmentSpec environment =
      profile.command ? profile.command->environment() : policy::EnvironmentSpec::core();
  // Stays nullopt, not an empty list, when the profile has no enabled root.
  std::optional<std::vector<NativeString>> workspace_roots;
  if (!roots.empty()) {
    auto validated = permissions::validate_workspace_roots(roots);
    if (!validated) return Err(validated.error().display());
    workspace_roots = std::move(*validated);
  }

  permissions::LoweringInputs inputs{
      .policy = profile.policy,
      .ceiling = unbounded_ceiling(),
      .context = std::move(context),
      .workspace_roots = std::move(workspace_roots),
      .environment = std::move(environment),
      .external_owner = std::nullopt,
  };
  // Reads from `inputs` because the local roots and environment have been moved from by now.
  // `inputs` itself is moved into the plan only after composing, so the plan carries the values
  // the sandbox was made from.
  auto composed = policy::compose_sandbox(policy::CompositionRequest{
      .workspace_roots = inputs.workspace_roots,
      .policy = inputs.policy,
      .environment = inputs.environment,
      .ceiling = inputs.ceiling,
      .external_owner = inputs.external_owner,
  });
  if (!composed) return Err(composed.error().display());
  return ProfileLaunchPlan{std::move(inputs), std::move(composed).value()};
}

permissions::ToolIdentity launch_tool_identity(const permissions::PermissionRequest* request,
                                               std::string_view text) {
  // A supplied request wins outright, and the text is then not hashed at all.
  if (request != nullptr) return request->identity();
  // The configuration digest is the one field that follows the text, so line ends must be
  // normalised before the call: the same configuration saved with CRLF and with LF then gets one
  // digest.
  return permissions::ToolIdentity{
      .tool_id = std::string(kDefaultToolId),
      .tool_version = std::string(kDefaultToolVersion),
      .manifest_digest = sha256_hex(kDefaultToolId),
      .config_digest = sha256_hex(text),
      .platform = permissions::TargetPlatform::Windows,
      .architecture = std::string(kArchitecture),
  };
}

}  // namespace quillmere::python
