#include "policy/capability_requirements.h"

namespace quillmere::policy {
namespace {

FilesystemMode effective_mode(FilesystemMode requested, FilesystemMode ceiling) {
  switch (requested) {
    case FilesystemMode::Restricted:
      return FilesystemMode::Restricted;
    case FilesystemMode::Unrestricted:
      return ceiling == FilesystemMode::Unrestricted ? FilesystemMode::Unrestricted
                                                     : FilesystemMode::Restricted;
    case FilesystemMode::External:
      return ceiling == FilesystemMode::External ? FilesystemMode::External : FilesystemMode::Restricted;
  }
  return FilesystemMode::Restricted;
}

void note_selector(FilesystemScopeSummary& summary, PathSelectorKind kind) {
  switch (kind) {
    case PathSelectorKind::Absolute: summary.absolute_scopes = true; break;
    case PathSelectorKind::WorkspaceRoot: summary.workspace_scopes = true; break;
    case PathSelectorKind::Root: summary.root_scopes = true; break;
    case PathSelectorKind::Minimal: summary.minimal_scopes = true; break;
    case PathSelectorKind::Tmpdir: summary.tmpdir_scopes = true; break;
    case PathSelectorKind::SlashTmp: summary.conventional_temporary_scopes = true; break;
  }
}

void note_rules(FilesystemScopeSummary& summary, const CompiledFilesystemPolicy& policy) {
  for (const FilesystemRule& rule : policy.rules) {
    if (const PathSelector* selector = rule.target.selector()) {
      note_selector(summary, selector->kind);
      summary.missing_path_behavior = true;
    } else if (const FilesystemGlobRule* glob = rule.target.glob()) {
      summary.globs = true;
      if (glob->anchor == GlobAnchor::Absolute)
        summary.absolute_scopes = true;
      else
        summary.workspace_scopes = true;
      if (rule.access == FilesystemAccess::Deny) summary.glob_scan_depth = true;
    }
    if (!rule.read_only_subpaths.empty()) summary.read_only_subpaths = true;
    for (const PathSelector& subpath : rule.read_only_subpaths) note_selector(summary, subpath.kind);
  }
}

}  // namespace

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

}  // namespace quillmere::policy
