// What a launch requires of its backend: the filesystem features a
// composition uses, and from them, the command and the other domains, the
// capability set the backend must support.
#pragma once

#include "policy/capabilities.h"
#include "policy/command.h"
#include "policy/composed_sandbox.h"
#include "policy/filesystem.h"

namespace quillmere::policy {

// One flag per filesystem feature that either side of a composition uses,
// and the effective filesystem mode.
struct FilesystemScopeSummary {
  bool scopes = false;
  bool absolute_scopes = false;
  bool workspace_scopes = false;
  bool root_scopes = false;
  bool minimal_scopes = false;
  bool tmpdir_scopes = false;
  bool conventional_temporary_scopes = false;
  bool globs = false;
  bool glob_scan_depth = false;
  bool read_only_subpaths = false;
  bool missing_path_behavior = false;
  bool protected_paths = false;
  // Unrestricted when both sides are, External when both are, else Restricted.
  FilesystemMode mode = FilesystemMode::Restricted;

  friend bool operator==(const FilesystemScopeSummary&, const FilesystemScopeSummary&) = default;
};

// The summary over the requested and the ceiling's compiled filesystem
// policies of a composition.
FilesystemScopeSummary filesystem_scope_capabilities(const CompiledFilesystemPolicy& requested,
                                                     const CompiledFilesystemPolicy& ceiling);
FilesystemScopeSummary filesystem_scope_capabilities(const ComposedSandbox& sandbox);

// What a launch of the command under the sandbox requires: the command's
// streams and timeout, and the features of both sides of the sandbox. The
// command's own environment takes no part (the backend checks that it
// equals the sandbox's requested one).
CapabilitySet required_capabilities(const CommandSpec& command, const ComposedSandbox& sandbox);

}  // namespace quillmere::policy
