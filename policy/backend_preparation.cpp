/*
 * Builds the path context of one launch from the host's runtime paths and the workspace roots of a
 * composed sandbox, then answers glob and selector questions in that context. backend_path_context
 * starts with an empty context and passes the runtime's paths and the chosen roots through an
 * adding or validating step; the first failure ends it with an invalid-path-context error. The
 * finished context carries the sandbox's token, and the remaining functions only read it.
 */
#include "policy/backend_preparation.h"

#include <algorithm>

#include "policy/path.h"
#include "policy/path_join.h"

namespace quillmere::policy {
namespace {

using AddPath = Result<EffectivePathContext, PolicyError> (*)(EffectivePathContext, NativeString);

// Passes the context through one of the add functions and turns a PolicyError into a
// CompositionError. The context is moved in, so after a failure the caller has none to go on with
// and must return.
Result<EffectivePathContext, CompositionError> add(AddPath add_path, EffectivePathContext context,
                                                   const NativeString& path) {
  auto added = add_path(std::move(context), path);
  if (!added) return Err(CompositionError::invalid_path_context(std::move(added).error()));
  return std::move(*added);
}

// An absent path stays absent and is no error; a present one must pass as an absolute path.
Result<std::optional<NativeString>, CompositionError> validated(
    const std::optional<NativeString>& path) {
  if (!path) return std::optional<NativeString>();
  auto valid = validate_absolute_path(*path);
  if (!valid) return Err(CompositionError::invalid_path_context(std::move(valid).error()));
  return std::optional<NativeString>(std::move(*valid));
}

}  // namespace

Result<SandboxPathContext, CompositionError> backend_path_context(
    const ComposedSandbox& sandbox, const EffectivePathContext& runtime) {
  EffectivePathContext context = EffectivePathContext::make();
  for (const NativeString& root : runtime.roots) {
    QM_ASSIGN_OR_RETURN(context, add(&EffectivePathContext::add_root, std::move(context), root));
  }

  const auto& roots = sandbox.workspace_roots();
  // A requested list replaces the runtime's roots, even when it is empty; the two are not merged.
  const std::vector<NativeString>& workspace_roots =
      roots.requested ? *roots.requested : runtime.workspace_roots;
  // The ceiling applies to requested roots as well as to the runtime's. A root passes when it lies
  // under at least one ceiling entry. Without a ceiling nothing is dropped, while an empty ceiling
  // drops every root, because none_of is true for an empty range.
  for (const NativeString& root : workspace_roots) {
    // A runtime root outside the ceiling is not an error: it just does not
    // become a workspace of this launch.
    if (roots.ceiling &&
        std::none_of(roots.ceiling->begin(), roots.ceiling->end(),
                     [&](const NativeString& base) { return native_path_starts_with(root, base); }))
      continue;
    QM_ASSIGN_OR_RETURN(context,
                        add(&EffectivePathContext::add_workspace_root, std::move(context), root));
  }

  for (const NativeString& path : runtime.minimal_paths) {
    QM_ASSIGN_OR_RETURN(context,
                        add(&EffectivePathContext::add_minimal_path, std::move(context), path));
  }
  QM_ASSIGN_OR_RETURN(context.tmpdir, validated(runtime.tmpdir));
  QM_ASSIGN_OR_RETURN(context.slash_tmp, validated(runtime.slash_tmp));
  QM_ASSIGN_OR_RETURN(context.current_directory, validated(runtime.current_directory));
  return SandboxPathContext(std::move(context), sandbox.token());
}

bool matches_in_context(const SandboxPathContext& context, const FilesystemGlobRule& glob,
                        const NativeString& path) {
  return glob.matches(path, context.context());
}

std::vector<NativeString> scan_roots(const SandboxPathContext& context,
                                     const FilesystemGlobRule& glob) {
  NativeString base = glob.literal_base();
  if (glob.anchor == GlobAnchor::Absolute) return {std::move(base)};
  // One start per workspace root, in their order: roots C:\a and C:\b with the base src give
  // C:\a\src and C:\b\src. Without workspace roots the list is empty and there is nothing to scan.
  std::vector<NativeString> roots;
  roots.reserve(context.context().workspace_roots.size());
  for (const NativeString& root : context.context().workspace_roots)
    roots.push_back(join_native_path(root, base));
  return roots;
}

std::vector<NativeString> resolve_in_context(const SandboxPathContext& context,
                                             const PathSelector& selector) {
  return selector.resolve(context.context());
}

}  // namespace quillmere::policy
