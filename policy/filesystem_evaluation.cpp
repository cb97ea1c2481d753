// Evaluation of a compiled filesystem policy. The path under judgement is
// split and folded once per call. Selector paths that do not depend on the
// context (absolute paths, and the components a workspace-relative path adds
// below a root) have their keys built once, by compile; the context's paths
// are keyed once per call, so a rule costs a comparison of components.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/filesystem.h"
#include "policy/path.h"

namespace quillmere::policy {

struct PreparedFilesystemRules {
  // A base path with its key: whether it contains a path, and at which
  // depth, is then a comparison of components.
  struct Base {
    NativePathKey key;
    std::size_t names = 0;
    // False when the base has a `..` component: it then contains nothing.
    bool usable = false;
  };
  struct Selector {
    PathSelectorKind kind = PathSelectorKind::Root;
    // Absolute: the selector's path. WorkspaceRoot: the components its
    // relative path adds after a workspace root. Other kinds: unused.
    Base base;
  };
  struct Rule {
    Selector target;
    std::vector<Selector> read_only_subpaths;
  };
  std::vector<Rule> rules;
  std::vector<NativePathKey> protected_paths;
};

namespace {

using Kind = NativeComponentKind;
using PreparedBase = PreparedFilesystemRules::Base;

std::size_t name_count(const NativePathKey& key) {
  std::size_t count = 0;
  for (const NativeComponent& component : key.components)
    if (component.kind == Kind::Normal) ++count;
  return count;
}

PreparedBase prepare_base(const NativeString& base) {
  PreparedBase prepared;
  const ParsedPath parsed(base);
  prepared.key = parsed.key();
  prepared.usable = !parsed.has_parent_traversal() && !prepared.key.has_parent_dir();
  prepared.names = name_count(prepared.key);
  return prepared;
}

// native_path_starts_with(path, base) for a path whose key is already built
// and which is known to hold no `..`.
bool base_contains(const PreparedBase& base, const NativePathKey& path_key) {
  if (!base.usable) return false;
  if (base.key.empty()) return path_key.empty() || path_key.components.front().kind == Kind::Normal;
  if (base.key.size() > path_key.size()) return false;
  for (std::size_t i = 0; i < base.key.size(); ++i)
    if (base.key.components[i] != path_key.components[i]) return false;
  return true;
}

bool key_starts_with(const NativePathKey& path_key, const NativeString& base,
                     std::size_t* base_names) {
  PreparedBase prepared = prepare_base(base);
  bool contains = base_contains(prepared, path_key);
  if (contains && base_names) *base_names = prepared.names;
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

// A workspace root spelled `X:\...`. Joined with a relative path it stays a
// plain disk path, which splits at every separator with no prefix beyond
// `X:`, so its key is the root's key followed by the relative path's own
// components. Other spellings (UNC, device, verbatim) can change their prefix
// when joined, so their joined paths are keyed whole.
bool is_plain_disk_root(const NativeString& root) {
  const std::string& text = root.wtf8();
  auto letter = static_cast<unsigned char>(text.size() > 0 ? text[0] : 0);
  return text.size() >= 3 &&
         ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

PreparedFilesystemRules::Selector prepare_selector(const PathSelector& selector) {
  PreparedFilesystemRules::Selector prepared;
  prepared.kind = selector.kind;
  if (selector.kind == PathSelectorKind::Absolute) {
    prepared.base = prepare_base(selector.path);
  } else if (selector.kind == PathSelectorKind::WorkspaceRoot) {
    // Keyed below a plain disk root, then the root's two components dropped.
    prepared.base = prepare_base(NativeString::from_utf16(u"C:\\" + selector.path.to_utf16()));
    auto& components = prepared.base.key.components;
    components.erase(components.begin(), components.begin() + 2);
  }
  return prepared;
}

// The context's paths, keyed at most once per evaluation and only when a
// rule asks for them.
class ContextBases {
 public:
  struct WorkspaceRoot {
    bool plain = false;
    PreparedBase base;
    bool leads = false;  // the root contains the path under judgement
  };

  ContextBases(const EffectivePathContext& context, const NativePathKey& path_key)
      : context_(context), path_key_(path_key) {}

  const std::vector<WorkspaceRoot>& workspace_roots() {
    if (!workspace_roots_) {
      workspace_roots_.emplace();
      for (const NativeString& root : context_.workspace_roots) {
        WorkspaceRoot prepared;
        prepared.plain = is_plain_disk_root(root);
        if (prepared.plain) {
          prepared.base = prepare_base(root);
          prepared.leads = base_contains(prepared.base, path_key_);
        }
        workspace_roots_->push_back(std::move(prepared));
      }
    }
    return *workspace_roots_;
  }

  const std::vector<PreparedBase>& of(PathSelectorKind kind) {
    auto index = static_cast<std::size_t>(kind) - static_cast<std::size_t>(PathSelectorKind::Root);
    std::optional<std::vector<PreparedBase>>& slot = lists_[index];
    if (!slot) {
      slot.emplace();
      for (const NativeString& path : PathSelector::of(kind).resolve(context_))
        slot->push_back(prepare_base(path));
    }
    return *slot;
  }

 private:
  const EffectivePathContext& context_;
  const NativePathKey& path_key_;
  std::optional<std::vector<WorkspaceRoot>> workspace_roots_;
  // Root, Minimal, Tmpdir, SlashTmp.
  std::optional<std::vector<PreparedBase>> lists_[4];
};

// The depth at which the selector's resolved paths contain the path (at
// least starting_depth), and whether any does: matching_root_depth over
// PathSelector::resolve, without building the resolved paths' keys anew.
RootDepth selector_depth(const PathSelector& selector,
                         const PreparedFilesystemRules::Selector& prepared, ContextBases& bases,
                         const EffectivePathContext& context, const NativePathKey& path_key,
                         std::size_t starting_depth) {
  RootDepth result{starting_depth, false};
  auto found = [&](std::size_t names) {
    result.found = true;
    result.depth = std::max(result.depth, names);
  };
  switch (selector.kind) {
    case PathSelectorKind::Absolute:
      if (base_contains(prepared.base, path_key)) found(prepared.base.names);
      break;
    case PathSelectorKind::WorkspaceRoot: {
      const auto& roots = bases.workspace_roots();
      std::optional<std::vector<NativeString>> resolved;
      const PreparedBase& relative = prepared.base;
      for (std::size_t i = 0; i < roots.size(); ++i) {
        const ContextBases::WorkspaceRoot& root = roots[i];
        if (!root.plain) {
          if (!resolved) resolved = selector.resolve(context);
          std::size_t names = 0;
          if (key_starts_with(path_key, (*resolved)[i], &names)) found(names);
          continue;
        }
        if (!root.leads || !relative.usable) continue;
        std::size_t offset = root.base.key.size();
        if (offset + relative.key.size() > path_key.size()) continue;
        bool equal = true;
        for (std::size_t c = 0; equal && c < relative.key.size(); ++c)
          equal = relative.key.components[c] == path_key.components[offset + c];
        if (equal) found(root.base.names + relative.names);
      }
      break;
    }
    case PathSelectorKind::Root:
    case PathSelectorKind::Minimal:
    case PathSelectorKind::Tmpdir:
    case PathSelectorKind::SlashTmp:
      for (const PreparedBase& base : bases.of(selector.kind))
        if (base_contains(base, path_key)) found(base.names);
      break;
  }
  return result;
}

// Whether the prepared form still describes these lists.
bool fits(const PreparedFilesystemRules& prepared, const std::vector<FilesystemRule>& rules,
          const std::vector<NativeString>& protected_paths) {
  if (prepared.rules.size() != rules.size() ||
      prepared.protected_paths.size() != protected_paths.size())
    return false;
  auto same_kind = [](const PreparedFilesystemRules::Selector& prepared,
                      const PathSelector& selector) { return prepared.kind == selector.kind; };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const PreparedFilesystemRules::Rule& entry = prepared.rules[i];
    const FilesystemRule& rule = rules[i];
    if (const PathSelector* selector = rule.target.selector();
        selector && !same_kind(entry.target, *selector))
      return false;
    if (entry.read_only_subpaths.size() != rule.read_only_subpaths.size()) return false;
    for (std::size_t s = 0; s < rule.read_only_subpaths.size(); ++s)
      if (!same_kind(entry.read_only_subpaths[s], rule.read_only_subpaths[s])) return false;
  }
  return true;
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
// already lower-cased. The components after the last `**` take one name
// each, so they can only meet the last names: those are checked directly and
// the programme runs over what comes before them.
bool match_folded_names(const std::vector<NativeString>& names,
                        const std::vector<GlobMatcher>& matchers, const NativeString* path_names,
                        std::size_t count) {
  std::size_t fixed = 0;
  while (fixed < names.size() && names[names.size() - 1 - fixed].wtf8() != "**") ++fixed;
  if (fixed > count) return false;
  const std::size_t components = names.size() - fixed;
  count -= fixed;
  for (std::size_t j = 0; j < fixed; ++j)
    if (!matchers[components + j].matches(path_names[count + j].wtf8())) return false;

  // matched[k]: the first k path names are matched by the components so far.
  std::vector<char> matched(count + 1, 0);
  matched[0] = 1;
  for (std::size_t c = 0; c < components; ++c) {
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
  for (const NativeString& root : context.workspace_roots)
    roots.push_back(folded(glob_path_parts(root)));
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
    for (std::size_t i = 0; leading && i < root.names.size(); ++i)
      leading = root.names[i] == path.names[i];
    if (!leading) continue;
    std::size_t rest = root.names.size();
    if (match_folded_names(glob.names, glob.matchers, path.names.data() + rest,
                           path.names.size() - rest))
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

bool match_glob_names(const std::vector<NativeString>& names,
                      const std::vector<GlobMatcher>& matchers,
                      const std::vector<NativeString>& path_names) {
  std::vector<NativeString> lowered;
  lowered.reserve(path_names.size());
  for (const NativeString& name : path_names) lowered.push_back(fold_case(name));
  return match_folded_names(names, matchers, lowered.data(), lowered.size());
}

bool FilesystemGlobRule::matches(const NativeString& path,
                                 const EffectivePathContext& context) const {
  if (anchor == GlobAnchor::Absolute && !native_path_is_absolute(path)) return false;
  std::vector<GlobPathParts> roots;
  if (anchor == GlobAnchor::Workspace) roots = folded_roots(context);
  return glob_matches_parts(*this, folded(glob_path_parts(path)), roots);
}

RootDepth matching_root_depth(const std::vector<NativeString>& resolved, const NativeString& path,
                              std::size_t starting_depth) {
  const ParsedPath parsed(path);
  if (parsed.has_parent_traversal()) return {starting_depth, false};
  return root_depth_in(resolved, parsed.key(), starting_depth);
}

std::shared_ptr<const PreparedFilesystemRules> prepare_filesystem_rules(
    const std::vector<FilesystemRule>& rules, const std::vector<NativeString>& protected_paths) {
  auto prepared = std::make_shared<PreparedFilesystemRules>();
  prepared->rules.reserve(rules.size());
  for (const FilesystemRule& rule : rules) {
    PreparedFilesystemRules::Rule entry;
    if (const PathSelector* selector = rule.target.selector())
      entry.target = prepare_selector(*selector);
    for (const PathSelector& subpath : rule.read_only_subpaths)
      entry.read_only_subpaths.push_back(prepare_selector(subpath));
    prepared->rules.push_back(std::move(entry));
  }
  for (const NativeString& path : protected_paths)
    prepared->protected_paths.push_back(native_path_key(path));
  return prepared;
}

Result<FilesystemDecision, PolicyError> CompiledFilesystemPolicy::evaluate(
    const NativeString& path, const EffectivePathContext& context) const {
  if (text_contains_nul(path)) return Err(PolicyError::path_contains_nul(path));
  const ParsedPath parsed(path);
  if (!parsed.is_absolute()) return Err(PolicyError::expected_absolute(path));
  if (parsed.has_parent_traversal()) return Err(PolicyError::parent_traversal(path));
  if (mode == FilesystemMode::Unrestricted) return FilesystemDecision::Write;
  if (mode == FilesystemMode::External) return FilesystemDecision::External;

  std::shared_ptr<const PreparedFilesystemRules> own;
  const PreparedFilesystemRules* ready = prepared.get();
  if (!ready || !fits(*ready, rules, protected_paths)) {
    own = prepare_filesystem_rules(rules, protected_paths);
    ready = own.get();
  }

  const NativePathKey path_key = parsed.key();
  ContextBases bases(context, path_key);
  // Split for the globs only when the first glob rule is met.
  std::optional<GlobPathParts> glob_path;
  std::vector<GlobPathParts> roots;

  std::optional<FilesystemDecision> best;
  std::size_t best_depth = 0;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const FilesystemRule& rule = rules[r];
    const PreparedFilesystemRules::Rule& prepared_rule = ready->rules[r];
    std::size_t depth = 0;
    if (const FilesystemGlobRule* glob = rule.target.glob()) {
      if (!glob_path) {
        glob_path = folded(glob_path_parts(path));
        roots = folded_roots(context);
      }
      if (!glob_matches_parts(*glob, *glob_path, roots)) continue;
    } else {
      RootDepth applies = selector_depth(*rule.target.selector(), prepared_rule.target, bases,
                                         context, path_key, 0);
      if (!applies.found) continue;
      depth = applies.depth;
    }
    if (rule.access == FilesystemAccess::Deny) return FilesystemDecision::Deny;

    FilesystemDecision decision = rule.access == FilesystemAccess::Write ? FilesystemDecision::Write
                                                                         : FilesystemDecision::Read;
    if (decision == FilesystemDecision::Write) {
      for (std::size_t s = 0; s < rule.read_only_subpaths.size(); ++s) {
        RootDepth inner =
            selector_depth(rule.read_only_subpaths[s], prepared_rule.read_only_subpaths[s], bases,
                           context, path_key, depth);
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
    for (const NativePathKey& protected_path : ready->protected_paths)
      if (native_path_keys_find_sequence(path_key, protected_path)) return FilesystemDecision::Read;
  }
  return *best;
}

}  // namespace quillmere::policy
