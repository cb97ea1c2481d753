// The filesystem part of a sandbox policy: a mode, rules that grant read or
// write below selected roots or deny access, deny globs, names that stay
// read-only wherever they occur, and the depth limit of glob scans; then its
// compiled form, which answers what access one absolute path gets.
//
//   auto policy = FilesystemPolicy::default_protected_paths();
//   QM_ASSIGN_OR_RETURN(auto rule, FilesystemRule::make(
//       FilesystemRuleTarget::from_selector(current_relative_path()), FilesystemAccess::Write));
//   QM_ASSIGN_OR_RETURN(policy, FilesystemPolicy::add_rule(std::move(policy), std::move(rule)));
//   QM_ASSIGN_OR_RETURN(auto compiled, CompiledFilesystemPolicy::compile(policy));
//   QM_ASSIGN_OR_RETURN(auto decision, compiled.evaluate(NativeString("C:\\w\\a.txt"), context));
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/error.h"
#include "policy/filesystem_access.h"
#include "policy/glob.h"
#include "policy/selector.h"

namespace quillmere::policy {

enum class FilesystemMode { Restricted, Unrestricted, External };

// Carried for the backend, which consults it when a target does not exist.
enum class MissingPathBehavior { Error, Skip };

enum class GlobAnchor { Absolute, Workspace };

enum class FilesystemDecision { Read, Write, Deny, External };

constexpr std::string_view name_of(FilesystemMode mode) {
  switch (mode) {
    case FilesystemMode::Restricted:
      return "Restricted";
    case FilesystemMode::Unrestricted:
      return "Unrestricted";
    case FilesystemMode::External:
      return "External";
  }
  return "Restricted";
}

constexpr std::string_view name_of(FilesystemDecision decision) {
  switch (decision) {
    case FilesystemDecision::Read:
      return "Read";
    case FilesystemDecision::Write:
      return "Write";
    case FilesystemDecision::Deny:
      return "Deny";
    case FilesystemDecision::External:
      return "External";
  }
  return "Deny";
}

// A path split for glob matching: its prefix text and its name texts (root,
// `.` and `..` dropped), as Unicode with unpaired surrogates replaced.
struct GlobPathParts {
  std::optional<NativeString> prefix;
  std::vector<NativeString> names;
};

GlobPathParts glob_path_parts(const NativeString& path);

// A compiled deny glob. A name that is exactly `**` matches any number of
// whole path components; every other name matches exactly one.
struct FilesystemGlobRule {
  NativeString pattern;                // exactly as given
  std::vector<NativeString> names;     // as written
  std::vector<GlobMatcher> matchers;   // one per name, built from its lower case
  std::optional<NativeString> prefix;  // drive or UNC prefix as written
  GlobAnchor anchor = GlobAnchor::Workspace;

  static Result<FilesystemGlobRule, PolicyError> parse(NativeString pattern, GlobAnchor anchor);

  // The leading literal components: `C:\data\keys\*.pem` gives `C:/data\keys`.
  NativeString literal_base() const;

  bool matches(const NativeString& path, const EffectivePathContext& context) const;
};

// Whether the glob's components match all the names exactly; the names are
// lower-cased here before the matchers see them.
bool match_glob_names(const std::vector<NativeString>& names,
                      const std::vector<GlobMatcher>& matchers,
                      const std::vector<NativeString>& path_names);

struct FilesystemRuleTarget {
  std::variant<PathSelector, FilesystemGlobRule> value;

  static FilesystemRuleTarget from_selector(PathSelector selector) { return {std::move(selector)}; }
  static FilesystemRuleTarget from_glob(FilesystemGlobRule glob) { return {std::move(glob)}; }

  bool is_glob() const { return std::holds_alternative<FilesystemGlobRule>(value); }
  const PathSelector* selector() const { return std::get_if<PathSelector>(&value); }
  const FilesystemGlobRule* glob() const { return std::get_if<FilesystemGlobRule>(&value); }
};

struct FilesystemRule {
  std::vector<PathSelector> read_only_subpaths;
  FilesystemRuleTarget target;
  MissingPathBehavior missing_path = MissingPathBehavior::Error;
  FilesystemAccess access = FilesystemAccess::Read;

  // A glob target takes only Deny (UnsupportedGlobAccess otherwise).
  static Result<FilesystemRule, PolicyError> make(FilesystemRuleTarget target,
                                                  FilesystemAccess access);
  static Result<FilesystemRule, PolicyError> add_read_only_subpath(FilesystemRule rule,
                                                                   PathSelector subpath);
};

struct FilesystemPolicy {
  std::vector<FilesystemRule> rules = {};
  // Normalised relative paths, no two equal under native semantics.
  std::vector<NativeString> protected_paths = {};
  // Positive; absent means unbounded.
  std::optional<std::size_t> glob_scan_max_depth = std::nullopt;
  // An Unrestricted or External policy is that mode alone: no rules, no
  // protected paths, no scan depth.
  FilesystemMode mode = FilesystemMode::Restricted;

  // Restricted, no rules, protected paths [`.git`].
  static FilesystemPolicy default_protected_paths();

  static Result<FilesystemPolicy, PolicyError> add_rule(FilesystemPolicy policy,
                                                        FilesystemRule rule);
  static Result<FilesystemPolicy, PolicyError> set_glob_scan_max_depth(FilesystemPolicy policy,
                                                                       std::size_t depth);
  static Result<FilesystemPolicy, PolicyError> add_protected_path(FilesystemPolicy policy,
                                                                  const NativeString& path);
  // Drops every protected path equal to `.git` under native semantics.
  static FilesystemPolicy allow_git_write(FilesystemPolicy policy);

  Result<void, PolicyError> check_local_settings() const;
};

// The normalised relative path (`a/./b` gives `a\b`), or InvalidProtectedPath.
Result<NativeString, PolicyError> validate_protected_path(NativeString path);

// The largest name count among the resolved paths that contain the path (at
// least starting_depth), and whether any contains it.
struct RootDepth {
  std::size_t depth = 0;
  bool found = false;
};
RootDepth matching_root_depth(const std::vector<NativeString>& resolved, const NativeString& path,
                              std::size_t starting_depth);

// What evaluation can work out of the rules before it sees a path or a
// context: the keys of absolute selector paths, of the components that a
// workspace-relative path adds below a workspace root, and of the protected
// paths. Defined beside the evaluation.
struct PreparedFilesystemRules;

struct CompiledFilesystemPolicy {
  // Rules of one target merged into the first of them, in first-seen order.
  std::vector<FilesystemRule> rules;
  std::vector<NativeString> protected_paths;
  std::optional<std::size_t> glob_scan_max_depth;
  FilesystemMode mode = FilesystemMode::Restricted;
  // Filled by compile from the lists above, which must not change after it;
  // evaluation prepares the lists itself when this is absent (a policy
  // assembled without compile) or no longer has their shape.
  std::shared_ptr<const PreparedFilesystemRules> prepared = nullptr;

  static Result<CompiledFilesystemPolicy, PolicyError> compile(const FilesystemPolicy& policy);

  // What access the absolute path gets: any applicable deny wins, else the
  // deepest applicable rule (read on a tie), and a protected name turns
  // write into read. Fails only for a path with a NUL, not absolute, or with
  // a `..` component.
  Result<FilesystemDecision, PolicyError> evaluate(const NativeString& path,
                                                   const EffectivePathContext& context) const;
};

// The prepared form of these lists, as compile keeps it.
std::shared_ptr<const PreparedFilesystemRules> prepare_filesystem_rules(
    const std::vector<FilesystemRule>& rules, const std::vector<NativeString>& protected_paths);

}  // namespace quillmere::policy
