/*
 * Works out which capabilities a backend must have to run a command under a composed sandbox. The
 * filesystem policies of the request and the ceiling are first boiled down to a summary of flags,
 * and required_capabilities then adds to it the command's stream and timeout modes, the network
 * shape and the environment. A feature used on either side counts, since the flags are gathered
 * from both. The modes decide which flags matter: filesystem rules count only when the effective
 * mode is Restricted, and most network flags only when the network is Enabled.
 */
#include "policy/capability_requirements.h"

namespace quillmere::policy {
namespace {

// A mode other than Restricted survives only when both sides name it. Unrestricted under an
// External ceiling, or the reverse, becomes Restricted and does not pick one of the two.
FilesystemMode effective_mode(FilesystemMode requested, FilesystemMode ceiling) {
  switch (requested) {
    case FilesystemMode::Restricted:
      return FilesystemMode::Restricted;
    case FilesystemMode::Unrestricted:
      return ceiling == FilesystemMode::Unrestricted ? FilesystemMode::Unrestricted
                                                     : FilesystemMode::Restricted;
    case FilesystemMode::External:
      return ceiling == FilesystemMode::External ? FilesystemMode::External
                                                 : FilesystemMode::Restricted;
  }
  // Reached only by a value outside the enumeration, which is treated as Restricted so that the
  // rules still count.
  return FilesystemMode::Restricted;
}

// Flags are only ever raised here, so calls for many rules and for both policies add up in one
// summary.
void note_selector(FilesystemScopeSummary& summary, PathSelectorKind kind) {
  switch (kind) {
    case PathSelectorKind::Absolute:
      summary.absolute_scopes = true;
      break;
    case PathSelectorKind::WorkspaceRoot:
      summary.workspace_scopes = true;
      break;
    case PathSelectorKind::Root:
      summary.root_scopes = true;
      break;
    case PathSelectorKind::Minimal:
      summary.minimal_scopes = true;
      break;
    case PathSelectorKind::Tmpdir:
      summary.tmpdir_scopes = true;
      break;
    case PathSelectorKind::SlashTmp:
      summary.conventional_temporary_scopes = true;
      break;
  }
}

void note_rules(FilesystemScopeSummary& summary, const CompiledFilesystemPolicy& policy) {
  for (const FilesystemRule& rule : policy.rules) {
    // A target is looked at as a selector first and as a glob otherwise. Only selector targets
    // raise the missing-path flag.
    if (const PathSelector* selector = rule.target.selector()) {
      note_selector(summary, selector->kind);
      summary.missing_path_behavior = true;
    } else if (const FilesystemGlobRule* glob = rule.target.glob()) {
      summary.globs = true;
      // A glob needs its anchor resolved too, so it raises a scope flag just as a selector would.
      if (glob->anchor == GlobAnchor::Absolute)
        summary.absolute_scopes = true;
      else
        summary.workspace_scopes = true;
      // Scan depth is noted for deny globs alone; a glob that grants access needs matching but not
      // this.
      if (rule.access == FilesystemAccess::Deny) summary.glob_scan_depth = true;
    }
    // Checked for both sorts of target. The subpaths are selectors themselves, so a rule on an
    // absolute path with a subpath below the temporary directory raises both scope flags.
    if (!rule.read_only_subpaths.empty()) summary.read_only_subpaths = true;
    for (const PathSelector& subpath : rule.read_only_subpaths)
      note_selector(summary, subpath.kind);
  }
}

}  // namespace

// The flags are collected whatever the mode turns out to be. Callers must look at mode before they
// act on them, as required_capabilities does.
FilesystemScopeSummary filesystem_scope_capabilities(const CompiledFilesystemPolicy& requested,
                                                     const CompiledFilesystemPolicy& ceiling) {
  FilesystemScopeSummary summary;
  summary.mode = effective_mode(requested.mode, ceiling.mode);
  note_rules(summary, requested);
  note_rules(summary, ceiling);
  summary.scopes = !requested.rules.empty() || !ceiling.rules.empty();
  summary.protected_paths = !requested.protected_paths.empty() || !ceiling.protected_paths.empty();
  return summary;
}

FilesystemScopeSummary filesystem_scope_capabilities(const ComposedSandbox& sandbox) {
  return filesystem_scope_capabilities(sandbox.filesystem().requested,
                                       sandbox.filesystem().ceiling);
}

CapabilitySet required_capabilities(const CommandSpec& command, const ComposedSandbox& sandbox) {
  using C = BackendCapability;
  // These two are required of any launch, even one whose policies are empty.
  CapabilitySet required{C::CommandExecution, C::WorkingDirectory};
  // The three streams share one block, so two streams with the same mode add a single capability.
  // Inherit, Pipe and Pipe give StdioInherit and StdioPipe.
  required.insert(capability_of_mode(C::StdioInherit, command.stdin_mode));
  required.insert(capability_of_mode(C::StdioInherit, command.stdout_mode));
  required.insert(capability_of_mode(C::StdioInherit, command.stderr_mode));
  required.insert(capability_of_mode(C::TimeoutBackendDefault, command.timeout.kind()));

  const FilesystemScopeSummary filesystem = filesystem_scope_capabilities(sandbox);
  required.insert(capability_of_mode(C::FilesystemRestricted, filesystem.mode));
  // Workspace roots need resolving whatever the filesystem mode.
  if (sandbox.workspace_roots().requested || sandbox.workspace_roots().ceiling) {
    // The restricted branch below may insert the same two again, which changes nothing in a set.
    required.insert(C::FilesystemScopes);
    required.insert(C::FilesystemWorkspaceScopes);
  }
  // In the other two modes the rules add no requirements, even if the policies contain some.
  if (filesystem.mode == FilesystemMode::Restricted) {
    const std::pair<bool, C> scope_flags[] = {
        {filesystem.scopes, C::FilesystemScopes},
        {filesystem.absolute_scopes, C::FilesystemAbsoluteScopes},
        {filesystem.workspace_scopes, C::FilesystemWorkspaceScopes},
        {filesystem.root_scopes, C::FilesystemRootScopes},
        {filesystem.minimal_scopes, C::FilesystemMinimalScopes},
        {filesystem.tmpdir_scopes, C::FilesystemTmpdirScopes},
        {filesystem.conventional_temporary_scopes, C::FilesystemConventionalTemporaryScopes},
        {filesystem.globs, C::FilesystemGlobs},
        {filesystem.glob_scan_depth, C::FilesystemGlobScanDepth},
        {filesystem.read_only_subpaths, C::FilesystemReadOnlySubpaths},
        {filesystem.missing_path_behavior, C::FilesystemMissingPathBehavior},
        {filesystem.protected_paths, C::FilesystemProtectedPaths},
    };
    for (const auto& [set, capability] : scope_flags)
      if (set) required.insert(capability);
  }

  const NetworkShape network = sandbox.network_shape();
  required.insert(capability_of_mode(C::NetworkDisabled, network.mode));
  // Kept outside the Enabled check below, so named-pipe rules are required in the Disabled and
  // External modes as well.
  if (network.windows_named_pipe_rules) required.insert(C::NetworkWindowsNamedPipeRules);
  if (network.mode == NetworkMode::Enabled) {
    const std::pair<bool, C> network_flags[] = {
        {network.resolved_targets, C::NetworkResolvedTargets},
        {network.domain_rules, C::NetworkDomainRules},
        {network.local_address_restrictions, C::NetworkLocalAddressRestrictions},
        {network.local_ipc_isolation, C::NetworkLocalIpcIsolation},
        {network.local_ipc_rules, C::NetworkLocalIpcRules},
        {network.local_ipc_deny_rules, C::NetworkLocalIpcDenyRules},
    };
    for (const auto& [set, capability] : network_flags)
      if (set) required.insert(capability);
  }

  const EnvironmentSpec& requested = sandbox.environment().requested;
  const EnvironmentSpec& ceiling = sandbox.environment().ceiling;
  // Only the base returned by narrower_of is required, so the two sides together add one base
  // capability and not two.
  required.insert(
      capability_of_mode(C::EnvironmentAll, narrower_of(requested.base(), ceiling.base())));
  // Filters and overrides of the ceiling count as much as the request's, and one side having them
  // is enough.
  if (!requested.filters().empty() || !ceiling.filters().empty())
    required.insert(C::EnvironmentFilters);
  if (!requested.overrides().empty() || !ceiling.overrides().empty())
    required.insert(C::EnvironmentOverrides);
  return required;
}

}  // namespace quillmere::policy
