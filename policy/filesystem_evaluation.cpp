// Evaluation of a compiled filesystem policy. The path under judgement is
// split and folded once per call and compared with each rule's resolved
// paths by key, so the cost grows with the number of rules times the length
// of the resolved paths, not times the length of the path as well.
#include <optional>
#include <string>
#include <utility>

#include "policy/filesystem.h"
#include "policy/path.h"

namespace quillmere::policy {
namespace {

using Kind = NativeComponentKind;

std::size_t name_count(const NativePathKey& key) {
  std::size_t count = 0;
  for (const NativeComponent& component : key.components)
    if (component.kind == Kind::Normal) ++count;
  return count;
}

// native_path_starts_with(path, base) for a path whose key is already built
// and which is known to hold no `..`.
bool key_starts_with(const NativePathKey& path_key, const NativeString& base, std::size_t* base_names) {
  if (path_has_parent_traversal(base)) return false;
  NativePathKey base_key = native_path_key(base);
  if (base_key.has_parent_dir()) return false;
  bool contains;
  if (base_key.empty()) {
    contains = path_key.empty() || path_key.components.front().kind == Kind::Normal;
  } else {
    contains = base_key.size() <= path_key.size();
    for (std::size_t i = 0; contains && i < base_key.size(); ++i)
      contains = base_key.components[i] == path_key.components[i];
  }
  if (contains && base_names) *base_names = name_count(base_key);
  return contains;
}

RootDepth root_depth_in(const std::vector<NativeString>& resolved, const NativePathKey& path_key,
                        std::size_t starting_depth) {
  RootDepth result{starting_depth, false};
  for (const NativeString& base : resolved) {
    std::size_t names = 0;
    if (key_starts_with(path_key, base, &names)) {
      result.found = true;
      result.depth = std::max(result.depth, names);
    }
  }
  return result;
}

bool key_find_sequence(const NativePathKey& path_key, const NativeString& needle) {
  NativePathKey needle_key = native_path_key(needle);
  if (needle_key.empty() || needle_key.size() > path_key.size()) return false;
  for (std::size_t start = 0; start + needle_key.size() <= path_key.size(); ++start) {
    bool match = true;
    for (std::size_t i = 0; match && i < needle_key.size(); ++i)
      match = path_key.components[start + i] == needle_key.components[i];
    if (match) return true;
  }
  return false;
}

bool prefixes_agree(const std::optional<NativeString>& a, const std::optional<NativeString>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || native_names_equal_ignore_case(*a, *b);
}

GlobPathParts folded(GlobPathParts parts) {
  for (NativeString& name : parts.names) name = fold_case(name);
  return parts;
}

// The dynamic programme over glob components and path names; the names are
// already lower-cased.
bool match_folded_names(const std::vector<NativeString>& names, const std::vector<GlobMatcher>& matchers,
                        const NativeString* path_names, std::size_t count) {
  // matched[k]: the first k path names are matched by the components so far.
  std::vector<char> matched(count + 1, 0);
  matched[0] = 1;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (names[c].wtf8() == "**") {
      for (std::size_t k = 1; k <= count; ++k) matched[k] = matched[k] || matched[k - 1];
    } else {
      for (std::size_t k = count; k >= 1; --k)
        matched[k] = matched[k - 1] && matchers[c].matches(path_names[k - 1].wtf8());
      matched[0] = 0;
    }
  }
  return matched[count] != 0;
}

// The workspace roots split once per evaluation, their names lower-cased.
std::vector<GlobPathParts> folded_roots(const EffectivePathContext& context) {
  std::vector<GlobPathParts> roots;
  roots.reserve(context.workspace_roots.size());
  for (const NativeString& root : context.workspace_roots) roots.push_back(folded(glob_path_parts(root)));
  return roots;
}

// FilesystemGlobRule::matches on a path already split and folded; for the
// absolute anchor the path is known to be absolute.
bool glob_matches_parts(const FilesystemGlobRule& glob, const GlobPathParts& path,
                        const std::vector<GlobPathParts>& roots) {
  if (glob.anchor == GlobAnchor::Absolute) {
    if (!prefixes_agree(glob.prefix, path.prefix)) return false;
    return match_folded_names(glob.names, glob.matchers, path.names.data(), path.names.size());
  }
  for (const GlobPathParts& root : roots) {
    if (!prefixes_agree(root.prefix, path.prefix)) continue;
    if (path.names.size() < root.names.size()) continue;
    bool leading = true;
    for (std::size_t i = 0; leading && i < root.names.size(); ++i) leading = root.names[i] == path.names[i];
    if (!leading) continue;
    std::size_t rest = root.names.size();
    if (match_folded_names(glob.names, glob.matchers, path.names.data() + rest, path.names.size() - rest))
      return true;
  }
  return false;
}

}  // namespace

GlobPathParts glob_path_parts(const NativeString& path) {
  GlobPathParts parts;
  auto unicode_text = [](const std::u16string& units) {
    return NativeString(NativeString::from_utf16(units).display());
  };
  for (const PathPiece& piece : split_native_path(native_path_display(path).to_utf16()).pieces) {
    if (piece.kind == Kind::Prefix)
      parts.prefix = unicode_text(piece.text);
    else if (piece.kind == Kind::Normal)
      parts.names.push_back(unicode_text(piece.text));
  }
  return parts;
}

bool match_glob_names(const std::vector<NativeString>& names, const std::vector<GlobMatcher>& matchers,
                      const std::vector<NativeString>& path_names) {
  std::vector<NativeString> lowered;
  lowered.reserve(path_names.size());
  for (const NativeString& name : path_names) lowered.push_back(fold_case(name));
  return match_folded_names(names, matchers, lowered.data(), lowered.size());
}

bool FilesystemGlobRule::matches(const NativeString& path, const EffectivePathContext& context) const {
  if (anchor == GlobAnchor::Absolute && !native_path_is_absolute(path)) return false;
  std::vector<GlobPathParts> roots;
  if (anchor == GlobAnchor::Workspace) roots = folded_roots(context);
  return glob_matches_parts(*this, folded(glob_path_parts(path)), roots);
}

RootDepth matching_root_depth(const std::vector<NativeString>& resolved, const NativeString& path,
                              std::size_t starting_depth) {
  if (path_has_parent_traversal(path)) return {starting_depth, false};
  return root_depth_in(resolved, native_path_key(path), starting_depth);
}

Result<FilesystemDecision, PolicyError> CompiledFilesystemPolicy::evaluate(
    const NativeString& path, const EffectivePathContext& context) const {
  if (text_contains_nul(path)) return Err(PolicyError::path_contains_nul(path));
  if (!native_path_is_absolute(path)) return Err(PolicyError::expected_absolute(path));
  if (path_has_parent_traversal(path)) return Err(PolicyError::parent_traversal(path));
  if (mode == FilesystemMode::Unrestricted) return FilesystemDecision::Write;
  if (mode == FilesystemMode::External) return FilesystemDecision::External;

  const NativePathKey path_key = native_path_key(path);
  // Split for the globs only when the first glob rule is met.
  std::optional<GlobPathParts> glob_path;
  std::vector<GlobPathParts> roots;

  std::optional<FilesystemDecision> best;
  std::size_t best_depth = 0;
  for (const FilesystemRule& rule : rules) {
    std::size_t depth = 0;
    if (const FilesystemGlobRule* glob = rule.target.glob()) {
      if (!glob_path) {
        glob_path = folded(glob_path_parts(path));
        roots = folded_roots(context);
      }
      if (!glob_matches_parts(*glob, *glob_path, roots)) continue;
    } else {
      RootDepth applies = root_depth_in(rule.target.selector()->resolve(context), path_key, 0);
      if (!applies.found) continue;
      depth = applies.depth;
    }
    if (rule.access == FilesystemAccess::Deny) return FilesystemDecision::Deny;

    FilesystemDecision decision =
        rule.access == FilesystemAccess::Write ? FilesystemDecision::Write : FilesystemDecision::Read;
    if (decision == FilesystemDecision::Write) {
      for (const PathSelector& subpath : rule.read_only_subpaths) {
        RootDepth inner = root_depth_in(subpath.resolve(context), path_key, depth);
        if (inner.found) {
          decision = FilesystemDecision::Read;
          depth = inner.depth;
        }
      }
    }

    if (!best || depth > best_depth) {
      best = decision;
      best_depth = depth;
    } else if (depth == best_depth) {
      best = *best == FilesystemDecision::Write && decision == FilesystemDecision::Write
                 ? FilesystemDecision::Write
                 : FilesystemDecision::Read;
    }
  }
  if (!best) return FilesystemDecision::Deny;

  if (*best == FilesystemDecision::Write) {
    for (const NativeString& protected_path : protected_paths)
      if (key_find_sequence(path_key, protected_path)) return FilesystemDecision::Read;
  }
  return *best;
}

}  // namespace quillmere::policy
