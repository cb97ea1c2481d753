// What a backend prepares one launch with: the launch's path context, made
// from the host's runtime paths for one composed sandbox, and the thin
// entries through which it resolves selectors and deny globs in that
// context (environment specifications compare with EnvironmentSpec::eq_entry).
//
//   QM_ASSIGN_OR_RETURN(SandboxPathContext context, backend_path_context(sandbox, runtime));
//   for (const FilesystemRule& rule : plan.requested.rules)
//     if (const FilesystemGlobRule* glob = rule.target.glob())
//       for (const NativeString& root : scan_roots(context, *glob)) scan(root, plan.max_depth);
#pragma once

#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/composed_sandbox.h"
#include "policy/composition_error.h"
#include "policy/environment.h"
#include "policy/filesystem.h"
#include "policy/selector.h"

namespace quillmere::policy {

// The runtime's roots and minimal paths; the sandbox's requested workspace
// roots when it has a list, else the runtime's, a root outside a present
// ceiling list dropped silently; the runtime's temporary directories and
// current directory. Every path is validated (InvalidPathContext).
Result<SandboxPathContext, CompositionError> backend_path_context(
    const ComposedSandbox& sandbox, const EffectivePathContext& runtime);

// FilesystemGlobRule::matches with the launch's context.
bool matches_in_context(const SandboxPathContext& context, const FilesystemGlobRule& glob,
                        const NativeString& path);
// Where a scan for the glob starts: its literal base for an absolute glob,
// that base below each workspace root for a workspace glob.
std::vector<NativeString> scan_roots(const SandboxPathContext& context,
                                     const FilesystemGlobRule& glob);
// PathSelector::resolve with the launch's context.
std::vector<NativeString> resolve_in_context(const SandboxPathContext& context,
                                             const PathSelector& selector);

}  // namespace quillmere::policy
