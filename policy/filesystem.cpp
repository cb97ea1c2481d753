/*
 * Parses glob rules, builds and checks filesystem rules and policies, and compiles a policy for
 * use. The building functions take a rule or policy by value and return the changed one or a
 * PolicyError, so a refused step hands back no half-changed object. compile() runs
 * check_local_settings() first, then merges rules that name the same target, keyed by
 * merge_key_of() and joined by merge_into(), and last prepares the merged list. Paths and globs
 * are compared in folded or native form, so that spellings of one target count as one.
 */
#include "policy/filesystem.h"

#include <map>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "policy/path.h"

namespace quillmere::policy {
namespace {

using Kind = NativeComponentKind;

// The operators are ASCII, so a byte search cannot hit the inside of a longer character's
// encoding.
bool holds_glob_operator(const NativeString& name) {
  return name.wtf8().find_first_of("*?[]{}") != std::string::npos;
}

// Empty text counts as blank, since no code point is visited that could clear the flag.
bool is_blank(const NativeString& text) {
  bool blank = true;
  for_each_code_point(text.to_utf16(), [&](char32_t c) {
    if (!unicode::is_white_space(c)) blank = false;
  });
  return blank;
}

// The identity under which compilation merges rules: the selector (kind and
// native key of its path) or the glob's anchor, prefix and names, lower-cased.
struct MergeKey {
  // Says which half of the fields is filled. The other half stays at its defaults and so never
  // sets two keys apart.
  bool glob = false;
  PathSelectorKind kind = PathSelectorKind::Root;
  NativePathKey path;
  // Globs with different anchors never merge, even when their names agree.
  GlobAnchor anchor = GlobAnchor::Workspace;
  std::optional<NativeString> prefix;
  std::vector<NativeString> names;

  // Compares field by field in order of declaration, which gives std::map its ordering; a field
  // added here becomes part of the identity.
  friend auto operator<=>(const MergeKey&, const MergeKey&) = default;
};

// A glob is keyed by its parsed names, not its pattern text, so ".\*.PEM" and "*.pem" give the
// same key.
MergeKey merge_key_of(const FilesystemRuleTarget& target) {
  MergeKey key;
  if (const FilesystemGlobRule* glob = target.glob()) {
    key.glob = true;
    key.anchor = glob->anchor;
    if (glob->prefix) key.prefix = fold_case(*glob->prefix);
    for (const NativeString& name : glob->names) key.names.push_back(fold_case(name));
  } else {
    const PathSelector& selector = *target.selector();
    key.kind = selector.kind;
    if (selector.has_path()) key.path = native_path_key(selector.path);
  }
  return key;
}

// The stricter access wins whichever rule comes first: Deny beats everything, Write with Read
// gives Read, and only Write with Write stays Write.
FilesystemAccess merge_access(FilesystemAccess a, FilesystemAccess b) {
  if (a == FilesystemAccess::Deny || b == FilesystemAccess::Deny) return FilesystemAccess::Deny;
  if (a == FilesystemAccess::Write && b == FilesystemAccess::Write) return FilesystemAccess::Write;
  return FilesystemAccess::Read;
}

void merge_into(FilesystemRule& merged, const FilesystemRule& later) {
  merged.access = merge_access(merged.access, later.access);
  // Error wins over Skip: one rule that insists on its path is enough.
  if (merged.missing_path == MissingPathBehavior::Error ||
      later.missing_path == MissingPathBehavior::Error)
    merged.missing_path = MissingPathBehavior::Error;
  else
    merged.missing_path = MissingPathBehavior::Skip;
  // Joins the two lists without duplicates, keeping the order in which subpaths first appear.
  for (const PathSelector& subpath : later.read_only_subpaths) {
    bool present = false;
    for (const PathSelector& existing : merged.read_only_subpaths)
      if (existing == subpath) present = true;
    if (!present) merged.read_only_subpaths.push_back(subpath);
  }
  // Must follow both merges above. A Write rule with subpaths merged with a Read rule becomes
  // Read, and only Write rules may carry read-only subpaths.
  if (merged.access != FilesystemAccess::Write) merged.read_only_subpaths.clear();
}

}  // namespace

// --- Glob rules ---

Result<FilesystemGlobRule, PolicyError> FilesystemGlobRule::parse(NativeString pattern,
                                                                  GlobAnchor anchor) {
  // Holds pattern by reference, so pattern must not be moved from while a failure is still
  // possible.
  auto fail = [&](std::string reason) {
    return Err(PolicyError::invalid_glob_pattern(pattern.display(), std::move(reason)));
  };
  if (is_blank(pattern)) return fail("pattern cannot be empty");
  if (text_contains_nul(pattern)) return fail("pattern cannot contain a NUL character");

  // The display form's own parse: its components are those the rule holds.
  const ParsedPath display(native_path_display(pattern));
  if (anchor == GlobAnchor::Absolute) {
    if (!display.is_absolute()) return fail("absolute glob must use a native absolute path");
  } else {
    // A drive prefix or a leading root would start the scan outside every
    // workspace root (`C:x\*.pem`, `\x\*.pem`), so the files it means to
    // deny would never be visited: such a pattern is refused, not kept.
    for (const ParsedPath::Component& piece : display.components())
      if (piece.kind == Kind::Prefix || piece.kind == Kind::RootDir)
        return fail("workspace glob must be relative");
  }

  FilesystemGlobRule rule;
  rule.anchor = anchor;
  for (const ParsedPath::Component& piece : display.components()) {
    switch (piece.kind) {
      case Kind::Prefix:
        rule.prefix = NativeString::from_utf16(display.text_of(piece));
        break;
      // Neither adds a name: ".\logs\*.tmp" yields "logs" and "*.tmp". A root needs no record, as
      // the anchor already tells that the glob is absolute.
      case Kind::RootDir:
      case Kind::CurDir:
        break;
      case Kind::ParentDir:
        return fail("parent traversal is not allowed");
      case Kind::Normal: {
        // Windows drops a name's trailing dots and spaces as it opens it,
        // and takes a colon as the start of a stream's name: a glob name so
        // written would match no name the scan finds, and a deny would
        // protect nothing.
        const std::u16string_view text = display.text_of(piece);
        if (text.ends_with(u'.') || text.ends_with(u' '))
          return fail(
              "a name ending in a dot or a space matches nothing: Windows drops them "
              "from a name it opens, so leave them out");
        if (text.find(u':') != std::u16string_view::npos)
          return fail(
              "a colon names a stream of a file, which a rule cannot protect apart "
              "from its file: name the file alone");
        NativeString name = NativeString::from_utf16(text);
        // The matcher is compiled from the folded name, so it has to be given folded names to
        // match; rule.names keeps the spelling as written. Both lists grow together, and an index
        // means the same component in each.
        std::string folded = fold_case(name).display();
        auto matcher = GlobMatcher::compile(folded, GlobOptions::path_names());
        if (!matcher) return fail("invalid glob syntax: " + matcher.error().display());
        rule.names.push_back(std::move(name));
        rule.matchers.push_back(std::move(*matcher));
        break;
      }
    }
  }
  // Reached by patterns such as "." or "C:\", whose components give no name to match.
  if (rule.names.empty()) return fail("pattern must contain at least one component");
  // Moved only now, after the last use of fail(), which reads it.
  rule.pattern = std::move(pattern);
  return rule;
}

// Returns the leading part of the pattern that holds no glob operator. "C:\logs\*.txt" gives "C:",
// then '/', then "logs", and stops at "*.txt", so the result is "C:/logs". A pattern that starts
// with an operator gives an empty path.
NativeString FilesystemGlobRule::literal_base() const {
  SplitPath split = split_native_path(native_path_display(pattern).to_utf16());
  std::u16string out;
  // True right after a bare drive prefix. "C:logs" is relative to the drive's current directory,
  // and a separator put after the colon would turn it into a path from the root.
  bool after_bare_disk = false;
  for (const PathPiece& piece : split.pieces) {
    if (piece.kind == Kind::CurDir) continue;
    if (piece.kind == Kind::ParentDir) break;
    if (piece.kind == Kind::Normal && holds_glob_operator(NativeString::from_utf16(piece.text)))
      break;
    switch (piece.kind) {
      case Kind::Prefix:
        out += piece.text;
        after_bare_disk = split.prefix == PathPrefixKind::Disk;
        // Skips the reset at the end of the loop, so the flag is still set for the next piece.
        continue;
      case Kind::RootDir:
        out += u'/';
        break;
      default:
        // Accepts either slash as a separator already in place, since the root is written as '/'
        // and names are joined with '\'.
        if (!out.empty() && out.back() != u'\\' && out.back() != u'/' && !after_bare_disk)
          out += u'\\';
        out += piece.text;
        break;
    }
    after_bare_disk = false;
  }
  return NativeString::from_utf16(out);
}

// --- Rules ---

Result<FilesystemRule, PolicyError> FilesystemRule::make(FilesystemRuleTarget target,
                                                         FilesystemAccess access) {
  // A glob rule can only deny; every other access is refused here.
  if (target.is_glob() && access != FilesystemAccess::Deny)
    return Err(PolicyError::unsupported_glob_access(access));
  FilesystemRule rule;
  rule.target = std::move(target);
  rule.access = access;
  return rule;
}

Result<FilesystemRule, PolicyError> FilesystemRule::add_read_only_subpath(FilesystemRule rule,
                                                                          PathSelector subpath) {
  if (rule.access != FilesystemAccess::Write)
    return Err(PolicyError::invalid_rule("read-only subpaths require a writable parent rule"));
  // The two paths are compared only when the parent has a path and both selectors are of one kind.
  if (const PathSelector* parent = rule.target.selector()) {
    if (parent->has_path() && parent->kind == subpath.kind &&
        !native_path_starts_with(subpath.path, parent->path))
      return Err(
          PolicyError::invalid_rule("read-only subpath must be below the writable parent rule"));
  }
  rule.read_only_subpaths.push_back(std::move(subpath));
  return rule;
}

// --- Policies ---

FilesystemPolicy FilesystemPolicy::default_protected_paths() {
  FilesystemPolicy policy;
  // Already in the form that validate_protected_path() returns, so it is added directly.
  policy.protected_paths.push_back(NativeString(".git"));
  return policy;
}

Result<FilesystemPolicy, PolicyError> FilesystemPolicy::add_rule(FilesystemPolicy policy,
                                                                 FilesystemRule rule) {
  if (policy.mode != FilesystemMode::Restricted)
    return Err(
        PolicyError::invalid_rule("filesystem rules require a restricted filesystem policy"));
  // Repeats the check in FilesystemRule::make(), because a rule's fields can also be set without
  // it.
  if (rule.target.is_glob() && rule.access != FilesystemAccess::Deny)
    return Err(PolicyError::unsupported_glob_access(rule.access));
  policy.rules.push_back(std::move(rule));
  return policy;
}

Result<FilesystemPolicy, PolicyError> FilesystemPolicy::set_glob_scan_max_depth(
    FilesystemPolicy policy, std::size_t depth) {
  if (policy.mode != FilesystemMode::Restricted)
    return Err(
        PolicyError::invalid_rule("glob scan depth requires a restricted filesystem policy"));
  policy.glob_scan_max_depth = depth;
  return policy;
}

Result<FilesystemPolicy, PolicyError> FilesystemPolicy::add_protected_path(
    FilesystemPolicy policy, const NativeString& path) {
  if (policy.mode != FilesystemMode::Restricted)
    return Err(PolicyError::invalid_rule("protected paths require a restricted filesystem policy"));
  // Normalised before the comparison, so ".\keys" is found equal to a stored "keys". Adding a path
  // already present succeeds and changes nothing.
  QM_ASSIGN_OR_RETURN(NativeString normalised, validate_protected_path(path));
  for (const NativeString& existing : policy.protected_paths)
    if (native_paths_equal(existing, normalised)) return policy;
  policy.protected_paths.push_back(std::move(normalised));
  return policy;
}

// Only lifts the protection of .git: it adds no rule that grants writing, and does nothing when
// .git is not protected.
FilesystemPolicy FilesystemPolicy::allow_git_write(FilesystemPolicy policy) {
  const NativeString git(".git");
  std::erase_if(policy.protected_paths,
                [&](const NativeString& path) { return native_paths_equal(path, git); });
  return policy;
}

// Checks again what the building functions enforce, since the fields can be filled directly.
// compile() calls it before relying on any of them.
Result<void, PolicyError> FilesystemPolicy::check_local_settings() const {
  if (mode != FilesystemMode::Restricted) {
    if (!rules.empty() || glob_scan_max_depth || !protected_paths.empty())
      return Err(PolicyError::invalid_rule(
          "unrestricted and external filesystem policies cannot contain local settings"));
  } else {
    for (const FilesystemRule& rule : rules) {
      if (rule.target.is_glob() && rule.access != FilesystemAccess::Deny)
        return Err(PolicyError::unsupported_glob_access(rule.access));
      if (rule.access != FilesystemAccess::Write && !rule.read_only_subpaths.empty())
        return Err(PolicyError::invalid_rule("read-only subpaths require a writable parent rule"));
    }
  }
  // Only checks: the normalised path is discarded and the stored one stays as it was.
  for (const NativeString& path : protected_paths) {
    QM_RETURN_IF_ERROR(validate_protected_path(path));
  }
  return {};
}

// Returns the path with "." pieces dropped and the names joined by backslashes: "./a/./b" becomes
// "a\b".
Result<NativeString, PolicyError> validate_protected_path(NativeString path) {
  auto fail = [&](const char* reason) {
    return Err(PolicyError::invalid_protected_path(path, reason));
  };
  if (path.empty()) return fail("path must not be empty");
  if (text_contains_nul(path)) return fail("path must not contain a NUL character");
  const ParsedPath parsed(path);
  if (parsed.is_absolute()) return fail("path must be relative");
  std::u16string normalised;
  for (const ParsedPath::Component& piece : parsed.components()) {
    switch (piece.kind) {
      case Kind::CurDir:
        break;
      case Kind::Normal:
        if (!normalised.empty()) normalised += u'\\';
        normalised += parsed.text_of(piece);
        break;
      // Takes "..", and also a drive prefix or root that does not make the path absolute on
      // Windows, as in "C:x" or "\x".
      default:
        return fail("path must not contain parent traversal or a root");
    }
  }
  // A path such as "." leaves nothing, and would stand for the base directory itself.
  if (normalised.empty()) return fail("path must name a descendant");
  return NativeString::from_utf16(normalised);
}

// --- Compilation ---

Result<CompiledFilesystemPolicy, PolicyError> CompiledFilesystemPolicy::compile(
    const FilesystemPolicy& policy) {
  QM_RETURN_IF_ERROR(policy.check_local_settings());
  CompiledFilesystemPolicy compiled;
  compiled.protected_paths = policy.protected_paths;
  compiled.glob_scan_max_depth = policy.glob_scan_max_depth;
  compiled.mode = policy.mode;
  // The check above has made sure that such a policy has no rules, so there is nothing to merge or
  // prepare.
  if (policy.mode != FilesystemMode::Restricted) {
    compiled.rules = policy.rules;
    return compiled;
  }
  // Maps a target to its index in compiled.rules. An index stays valid when push_back() moves the
  // vector's storage, as a pointer would not.
  std::map<MergeKey, std::size_t> positions;
  for (const FilesystemRule& rule : policy.rules) {
    // Offers the next free index, which is exactly where push_back() puts a new rule. For targets
    // A, B, A the third rule finds index 0 and is merged there, so rules keep the order and target
    // spelling of their first appearance.
    auto [it, inserted] = positions.try_emplace(merge_key_of(rule.target), compiled.rules.size());
    if (inserted)
      compiled.rules.push_back(rule);
    else
      merge_into(compiled.rules[it->second], rule);
  }
  // Has to come after the loop: a later rule for the same target can still turn an earlier Write
  // into Read or Deny.
  compiled.prepared = prepare_filesystem_rules(compiled.rules, compiled.protected_paths);
  return compiled;
}

}  // namespace quillmere::policy
