// Policy paths: the absolute and workspace-relative validations, the path
// selector with which a filesystem rule names where it applies, and the
// effective path context selectors resolve against at launch time.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/error.h"
#include "policy/path.h"

namespace quillmere::policy {

// Returns the path unchanged when it is absolute, holds no NUL and no `..`.
Result<NativeString, PolicyError> validate_absolute_path(NativeString path);
// The same on a path already parsed.
Result<NativeString, PolicyError> validate_absolute_path(const ParsedPath& path);
// Returns the normalised relative path (`a/./b/` gives `a\b`, `./` gives `.`).
Result<NativeString, PolicyError> validate_relative_path(NativeString path);
bool text_contains_nul(const NativeString& path);

enum class PathSelectorKind { Absolute, WorkspaceRoot, Root, Minimal, Tmpdir, SlashTmp };

struct EffectivePathContext;

struct PathSelector {
  PathSelectorKind kind = PathSelectorKind::Root;
  // The absolute path of Absolute, the normalised relative path of WorkspaceRoot.
  NativeString path;

  static PathSelector absolute(NativeString path) {
    return {PathSelectorKind::Absolute, std::move(path)};
  }
  static PathSelector of(PathSelectorKind kind) { return {kind, {}}; }

  std::vector<NativeString> resolve(const EffectivePathContext& context) const;
  bool has_path() const {
    return kind == PathSelectorKind::Absolute || kind == PathSelectorKind::WorkspaceRoot;
  }

  // "PathSelector { kind: Absolute(\"C:\\x\") }", "PathSelector { kind: Root }".
  std::string debug() const;

  // Paths compare under native semantics.
  friend bool operator==(const PathSelector& a, const PathSelector& b);
};

struct PathSelectorHash {
  std::size_t operator()(const PathSelector& selector) const noexcept;
};

Result<PathSelector, PolicyError> workspace_relative_path(const NativeString& path);
PathSelector current_relative_path();

struct EffectivePathContext {
  std::vector<NativeString> roots;
  std::vector<NativeString> workspace_roots;
  std::vector<NativeString> minimal_paths;
  std::optional<NativeString> tmpdir;
  std::optional<NativeString> slash_tmp;
  std::optional<NativeString> current_directory;
  std::unordered_set<NativePathKey, NativePathKeyHash> root_keys;
  std::unordered_set<NativePathKey, NativePathKeyHash> workspace_root_keys;
  std::unordered_set<NativePathKey, NativePathKeyHash> minimal_path_keys;

  static EffectivePathContext make() { return {}; }

  // Each validates the path; a spelling of a path already held is dropped.
  static Result<EffectivePathContext, PolicyError> add_root(EffectivePathContext context,
                                                            NativeString path);
  static Result<EffectivePathContext, PolicyError> add_workspace_root(EffectivePathContext context,
                                                                      NativeString path);
  static Result<EffectivePathContext, PolicyError> add_minimal_path(EffectivePathContext context,
                                                                    NativeString path);
};

}  // namespace quillmere::policy
