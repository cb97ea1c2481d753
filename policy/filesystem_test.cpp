/*
 * Checks how filesystem rules, globs and policies are built, refused and merged, without
 * evaluating any path against them. Rules are made first, then added to a policy, then compiled.
 * Because rules and policies have public fields, several tests change them by hand after the
 * builders have run and expect the later steps to refuse the result. Error texts are compared word
 * for word, so rewording a message means changing the tables here.
 */
#include "policy/filesystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/native_string_testing.h"
#include "policy/composition_testing.h"

namespace quillmere::policy {
namespace {

using composition_testing::selector_rule;
using quillmere::testing::N;

// This helper and the next return selectors, not rules, so a test can use the result either as the
// target of a rule or as a read-only subpath.
PathSelector absolute(const char* path) { return PathSelector::absolute(N(path)); }
PathSelector workspace(const char* path) { return *workspace_relative_path(N(path)); }

FilesystemRule glob_rule(const char* pattern, GlobAnchor anchor) {
  auto glob = FilesystemGlobRule::parse(N(pattern), anchor);
  EXPECT_TRUE(glob) << pattern << ": " << glob.error().display();
  return *FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(*glob)),
                               FilesystemAccess::Deny);
}

// For subpaths that should be accepted; tests of refusals call add_read_only_subpath themselves to
// look at the error.
FilesystemRule with_subpath(FilesystemRule rule, PathSelector subpath) {
  auto extended = FilesystemRule::add_read_only_subpath(std::move(rule), std::move(subpath));
  EXPECT_TRUE(extended) << extended.error().display();
  return *extended;
}

// Keeps the rules in the order given, which the merge tests rely on when they look at rules[0] and
// rules[1]. The policy must be in restricted mode for add_rule to accept anything.
FilesystemPolicy policy_of(std::vector<FilesystemRule> rules) {
  FilesystemPolicy policy;
  for (auto& rule : rules) policy = *FilesystemPolicy::add_rule(std::move(policy), std::move(rule));
  return policy;
}

TEST(FilesystemPolicy, ProtectedPathsAreNormalisedAndKeptOnce) {
  // An empty list after allow_git_write shows that .git is the one protected path set by default.
  EXPECT_TRUE(FilesystemPolicy::allow_git_write(FilesystemPolicy::default_protected_paths())
                  .protected_paths.empty());

  // The trailing separator is dropped and the rest equals .git apart from case, so nothing is
  // added and the spelling already stored stays.
  auto policy = FilesystemPolicy::add_protected_path(FilesystemPolicy::default_protected_paths(),
                                                     N(".GIT\\"));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->protected_paths, std::vector<NativeString>{N(".git")});

  // The "." component and the last slash go, and the separators become backslashes, so a\b is what
  // gets stored.
  policy = FilesystemPolicy::add_protected_path(std::move(*policy), N("a/./b/"));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->protected_paths, (std::vector<NativeString>{N(".git"), N("a\\b")}));

  // allow_git_write takes every spelling of `.git` and nothing deeper.
  FilesystemPolicy spelled;
  // Assigning the list directly skips the normalising in add_protected_path, so allow_git_write
  // has to recognise "./.git" and ".GIT" itself. The entry a\.git has two names and stays.
  spelled.protected_paths = {N("./.git"), N("a\\.git"), N(".GIT")};
  EXPECT_EQ(FilesystemPolicy::allow_git_write(std::move(spelled)).protected_paths,
            std::vector<NativeString>{N("a\\.git")});

  FilesystemPolicy unrestricted{.mode = FilesystemMode::Unrestricted};
  // The mode is what causes the refusal, as the path .git is a valid one.
  auto refused = FilesystemPolicy::add_protected_path(std::move(unrestricted), N(".git"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "protected paths require a restricted filesystem policy");
}

TEST(FilesystemPolicy, ValidateProtectedPath) {
  // A null reason marks an accepted path, and normalised is then the expected result. C:x and \x
  // are not absolute on Windows, so they pass the check for relative paths and are caught by the
  // next one, which looks for a drive, a root or a parent component. The paths "." and "./." come
  // last because they are well formed but leave no name once the dots are dropped.
  const struct {
    std::string path;
    const char* reason;  // nullptr: accepted
    const char* normalised;
  } cases[] = {
      {"", "path must not be empty", nullptr},
      {std::string("a\0b", 3), "path must not contain a NUL character", nullptr},
      {"C:\\x", "path must be relative", nullptr},
      {"\\\\srv\\share\\x", "path must be relative", nullptr},
      {"C:x", "path must not contain parent traversal or a root", nullptr},
      {"\\x", "path must not contain parent traversal or a root", nullptr},
      {"a\\..\\b", "path must not contain parent traversal or a root", nullptr},
      {".", "path must name a descendant", nullptr},
      {"./.", "path must name a descendant", nullptr},
      {"a/./b", nullptr, "a\\b"},
      {".git", nullptr, ".git"},
  };
  for (const auto& c : cases) {
    auto result = validate_protected_path(NativeString(c.path));
    if (c.reason) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind, PolicyError::Kind::InvalidProtectedPath);
      // The error holds the path as it was passed in, not a normalised form, so a user can find it
      // in their own settings.
      EXPECT_EQ(result.error().path, NativeString(c.path));
      EXPECT_EQ(result.error().reason, c.reason) << c.path;
    } else {
      ASSERT_TRUE(result) << c.path;
      EXPECT_EQ(*result, N(c.normalised));
    }
  }
  EXPECT_EQ(validate_protected_path(N(".")).error().display(),
            "invalid protected relative path \".\": path must name a descendant");
}

TEST(FilesystemRule, ReadOnlySubpathsNeedAWritableParentAbove) {
  // A read-only subpath takes write access away from part of a rule, so it has no meaning under a
  // rule that grants Read.
  auto read = FilesystemRule::add_read_only_subpath(
      selector_rule(absolute("C:\\w"), FilesystemAccess::Read), absolute("C:\\w\\docs"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "read-only subpaths require a writable parent rule");

  auto outside = FilesystemRule::add_read_only_subpath(
      selector_rule(absolute("C:\\w"), FilesystemAccess::Write), absolute("C:\\v"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "read-only subpath must be below the writable parent rule");

  // Containment is tested the native way, so c:\W\docs counts as below C:\w despite the different
  // case.
  auto below = with_subpath(selector_rule(absolute("C:\\w"), FilesystemAccess::Write),
                            absolute("c:\\W\\docs"));
  below = with_subpath(std::move(below),
                       PathSelector::of(PathSelectorKind::Root));  // kinds differ: no check
  EXPECT_EQ(below.read_only_subpaths.size(), 2u);

  // Two workspace paths can be compared without knowing any root, because both hang from the same
  // one: build is below ".", while docs is not below src.
  auto relative = with_subpath(selector_rule(current_relative_path(), FilesystemAccess::Write),
                               workspace("build"));
  EXPECT_EQ(relative.read_only_subpaths.size(), 1u);
  auto relative_outside = FilesystemRule::add_read_only_subpath(
      selector_rule(workspace("src"), FilesystemAccess::Write), workspace("docs"));
  EXPECT_FALSE(relative_outside);
}

TEST(FilesystemRule, GlobTargetsTakeOnlyDeny) {
  auto glob = *FilesystemGlobRule::parse(N("**\\*.pem"), GlobAnchor::Workspace);
  // Both refused kinds are tried, and the message must name the access that was asked for.
  for (FilesystemAccess access : {FilesystemAccess::Read, FilesystemAccess::Write}) {
    auto rule = FilesystemRule::make(FilesystemRuleTarget::from_glob(glob), access);
    ASSERT_FALSE(rule);
    EXPECT_EQ(rule.error().display(),
              std::string("filesystem glob rules support only deny access; requested ") +
                  std::string(name_of(access)));
  }
  EXPECT_TRUE(FilesystemRule::make(FilesystemRuleTarget::from_glob(glob), FilesystemAccess::Deny));

  // A rule changed after make is still checked when added and when compiled.
  auto rule = *FilesystemRule::make(FilesystemRuleTarget::from_glob(glob), FilesystemAccess::Deny);
  // The access field can be written after make has approved the rule, so make alone cannot
  // guarantee that a glob rule is a deny.
  rule.access = FilesystemAccess::Write;
  EXPECT_EQ(FilesystemPolicy::add_rule({}, rule).error().kind,
            PolicyError::Kind::UnsupportedGlobAccess);
  // Pushing onto rules directly goes around add_rule too, which leaves compile as the step that
  // has to notice.
  FilesystemPolicy direct;
  direct.rules.push_back(rule);
  EXPECT_EQ(CompiledFilesystemPolicy::compile(direct).error().kind,
            PolicyError::Kind::UnsupportedGlobAccess);
}

TEST(FilesystemGlobRule, ParseRefusals) {
  // These two reasons are shared by several cases below. They explain to the user why the pattern
  // is refused instead of being accepted as a deny that matches nothing.
  const char* kTrailing =
      "a name ending in a dot or a space matches nothing: Windows drops them from a name it "
      "opens, so leave them out";
  const char* kStream =
      "a colon names a stream of a file, which a rule cannot protect apart from its file: name "
      "the file alone";
  // A pattern of spaces counts as empty. The anchor is checked before the components, so C:x\..\y
  // is refused as not relative and not for its parent traversal. Syntax errors quote just the
  // failing component, in lower case: C:\X\[A is reported as '[a', and the rest of the pattern
  // does not appear.
  const struct {
    std::string pattern;
    GlobAnchor anchor;
    const char* reason;
  } cases[] = {
      {"   ", GlobAnchor::Workspace, "pattern cannot be empty"},
      {"", GlobAnchor::Absolute, "pattern cannot be empty"},
      {std::string("a\0*", 3), GlobAnchor::Workspace, "pattern cannot contain a NUL character"},
      {"C:\\secrets\\**", GlobAnchor::Workspace, "workspace glob must be relative"},
      {"\\\\srv\\share\\*.pem", GlobAnchor::Workspace, "workspace glob must be relative"},
      // A drive prefix or a leading root would scan outside the workspace.
      {"C:x\\*.pem", GlobAnchor::Workspace, "workspace glob must be relative"},
      {"\\x\\*.pem", GlobAnchor::Workspace, "workspace glob must be relative"},
      {"/x/*.pem", GlobAnchor::Workspace, "workspace glob must be relative"},
      {"secrets\\**", GlobAnchor::Absolute, "absolute glob must use a native absolute path"},
      {"C:x\\*.pem", GlobAnchor::Absolute, "absolute glob must use a native absolute path"},
      {"C:\\", GlobAnchor::Absolute, "pattern must contain at least one component"},
      {".\\.", GlobAnchor::Workspace, "pattern must contain at least one component"},
      {"a\\..\\*.key", GlobAnchor::Workspace, "parent traversal is not allowed"},
      {"..\\[a", GlobAnchor::Workspace, "parent traversal is not allowed"},
      {"C:x\\..\\y", GlobAnchor::Workspace, "workspace glob must be relative"},
      {"\\\\srv\\share", GlobAnchor::Absolute, "pattern must contain at least one component"},
      // Components are walked in order: the first bad one decides.
      {"[a\\..\\x", GlobAnchor::Workspace,
       "invalid glob syntax: error parsing glob '[a': unclosed character class; missing ']'"},
      {"[a", GlobAnchor::Workspace,
       "invalid glob syntax: error parsing glob '[a': unclosed character class; missing ']'"},
      {"C:\\X\\[A", GlobAnchor::Absolute,
       "invalid glob syntax: error parsing glob '[a': unclosed character class; missing ']'"},
      {"x\\{A,{B}}", GlobAnchor::Workspace,
       "invalid glob syntax: error parsing glob '{a,{b}}': nested alternate groups are not "
       "allowed"},
      {"{a,b", GlobAnchor::Workspace,
       "invalid glob syntax: error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      // Names no file has as Windows opens it, so a deny would protect
      // nothing: trailing dots and spaces are dropped, a colon starts a
      // stream's name.
      {"**/secret.", GlobAnchor::Workspace, kTrailing},
      {"**/tail ", GlobAnchor::Workspace, kTrailing},
      {"**\\*.", GlobAnchor::Workspace, kTrailing},
      {"keys. \\*.pem", GlobAnchor::Workspace, kTrailing},
      {"C:\\data\\secret..", GlobAnchor::Absolute, kTrailing},
      {"**/x.txt:ads", GlobAnchor::Workspace, kStream},
      {"**/x.txt::$DATA", GlobAnchor::Workspace, kStream},
      {"C:\\data\\*:*", GlobAnchor::Absolute, kStream},
  };
  // The table holds refusals alone, so a pattern that parses is a failure and ends the test, there
  // being no error to read.
  for (const auto& c : cases) {
    auto glob = FilesystemGlobRule::parse(NativeString(c.pattern), c.anchor);
    ASSERT_FALSE(glob) << c.pattern;
    EXPECT_EQ(glob.error().kind, PolicyError::Kind::InvalidGlobPattern);
    EXPECT_EQ(glob.error().reason, c.reason) << c.pattern;
  }
  // The pattern is shown quoted and with its backslashes doubled, so the single backslash in
  // C:x\*.pem is printed as two.
  EXPECT_EQ(FilesystemGlobRule::parse(N("C:x\\*.pem"), GlobAnchor::Workspace).error().display(),
            "invalid glob pattern \"C:x\\\\*.pem\": workspace glob must be relative");
}

TEST(FilesystemGlobRule, ParsedPartsAndLiteralBase) {
  const struct {
    const char* pattern;
    GlobAnchor anchor;
    std::vector<NativeString> names;
    std::optional<NativeString> prefix;
    const char* base;
  } cases[] = {
      {"C:\\data\\keys\\*.pem",
       GlobAnchor::Absolute,
       {N("data"), N("keys"), N("*.pem")},
       N("C:"),
       "C:/data\\keys"},
      {"c:/Data/./X/**", GlobAnchor::Absolute, {N("Data"), N("X"), N("**")}, N("c:"), "c:/Data\\X"},
      {"\\\\?\\C:\\k\\*.key", GlobAnchor::Absolute, {N("k"), N("*.key")}, N("C:"), "C:/k"},
      {"\\\\srv\\share\\*.pem",
       GlobAnchor::Absolute,
       {N("*.pem")},
       N("\\\\srv\\share"),
       "\\\\srv\\share/"},
      {"**\\*.pem", GlobAnchor::Workspace, {N("**"), N("*.pem")}, std::nullopt, ""},
      {"./secrets/*.KEY",
       GlobAnchor::Workspace,
       {N("secrets"), N("*.KEY")},
       std::nullopt,
       "secrets"},
      {"a\\b{1,2}\\c", GlobAnchor::Workspace, {N("a"), N("b{1,2}"), N("c")}, std::nullopt, "a"},
      {"C:\\*.pem", GlobAnchor::Absolute, {N("*.pem")}, N("C:"), "C:/"},
      {"x/Y", GlobAnchor::Workspace, {N("x"), N("Y")}, std::nullopt, "x\\Y"},
      // Braces in a prefix are not glob characters.
      {"\\\\?\\Volume{x}\\a\\*.pem",
       GlobAnchor::Absolute,
       {N("a"), N("*.pem")},
       N("\\\\?\\Volume{x}"),
       "\\\\?\\Volume{x}/a"},
  };
  for (const auto& c : cases) {
    auto glob = FilesystemGlobRule::parse(N(c.pattern), c.anchor);
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error().display();
    // The pattern is kept exactly as written, with its slashes and dots, even where names and
    // prefix are cleaned up.
    EXPECT_EQ(glob->pattern, N(c.pattern));
    EXPECT_EQ(glob->names, c.names) << c.pattern;
    // Each name has its own matcher, ** included, which lets the matching walk both lists by one
    // index.
    EXPECT_EQ(glob->matchers.size(), c.names.size());
    EXPECT_EQ(glob->prefix, c.prefix) << c.pattern;
    EXPECT_EQ(glob->literal_base(), N(c.base)) << c.pattern;
  }
}

TEST(FilesystemPolicy, BuildersRequireRestrictedMode) {
  // Neither mode uses rules, so accepting a setting in them would suggest protection that is not
  // applied.
  for (FilesystemMode mode : {FilesystemMode::Unrestricted, FilesystemMode::External}) {
    FilesystemPolicy policy{.mode = mode};
    EXPECT_EQ(
        FilesystemPolicy::add_rule(policy, selector_rule(absolute("C:\\w"), FilesystemAccess::Read))
            .error()
            .display(),
        "filesystem rules require a restricted filesystem policy");
    EXPECT_EQ(FilesystemPolicy::set_glob_scan_max_depth(policy, 3).error().display(),
              "glob scan depth requires a restricted filesystem policy");
    // The refused calls above left policy without local settings, so it still passes as a whole.
    EXPECT_TRUE(policy.check_local_settings());
    // Unlike the other builders, allow_git_write does not refuse these modes. It hands the policy
    // back with its mode unchanged.
    EXPECT_EQ(FilesystemPolicy::allow_git_write(policy).mode, mode);

    // A policy assembled by hand with local settings is refused as a whole.
    policy.glob_scan_max_depth = 2;
    EXPECT_EQ(CompiledFilesystemPolicy::compile(policy).error().display(),
              "unrestricted and external filesystem policies cannot contain local settings");
  }
  // Setting the depth a second time is accepted, and the 2 replaces the earlier 4.
  auto depth =
      FilesystemPolicy::set_glob_scan_max_depth(FilesystemPolicy::default_protected_paths(), 4);
  depth = FilesystemPolicy::set_glob_scan_max_depth(std::move(*depth), 2);
  EXPECT_EQ(depth->glob_scan_max_depth, 2u);

  FilesystemPolicy bad_subpath;
  FilesystemRule read = selector_rule(absolute("C:\\w"), FilesystemAccess::Read);
  // Writing to the field goes around add_read_only_subpath, which would have refused a Read
  // parent. The policy check must give the same message.
  read.read_only_subpaths.push_back(absolute("C:\\w\\x"));
  bad_subpath.rules.push_back(read);
  EXPECT_EQ(bad_subpath.check_local_settings().error().display(),
            "read-only subpaths require a writable parent rule");
  FilesystemPolicy bad_protected;
  // An entry put in by hand is held to the same rules as one given to add_protected_path.
  bad_protected.protected_paths.push_back(N("C:\\x"));
  EXPECT_EQ(CompiledFilesystemPolicy::compile(bad_protected).error().reason,
            "path must be relative");
}

TEST(CompiledFilesystemPolicy, MergesRulesOfOneTarget) {
  // Write with a read-only subpath, then Read on the same directory: Read, no subpaths.
  auto compiled = CompiledFilesystemPolicy::compile(policy_of({
      with_subpath(selector_rule(absolute("C:\\w"), FilesystemAccess::Write),
                   absolute("C:\\w\\docs")),
      selector_rule(absolute("c:\\W\\"), FilesystemAccess::Read),
  }));
  ASSERT_TRUE(compiled);
  ASSERT_EQ(compiled->rules.size(), 1u);
  EXPECT_EQ(compiled->rules[0].access, FilesystemAccess::Read);
  EXPECT_EQ(compiled->rules[0].target.selector()->path, N("C:\\w"));  // the first keeps its target
  EXPECT_TRUE(compiled->rules[0].read_only_subpaths.empty());

  // Two writes on one workspace path: one rule, subpaths merged by native equality.
  compiled = CompiledFilesystemPolicy::compile(policy_of({
      with_subpath(selector_rule(workspace("src"), FilesystemAccess::Write), workspace("src\\gen")),
      selector_rule(absolute("C:\\other"), FilesystemAccess::Read),
      with_subpath(selector_rule(workspace("SRC"), FilesystemAccess::Write), workspace("SRC\\GEN")),
  }));
  ASSERT_TRUE(compiled);
  // The rules on src and SRC merge although another rule stands between them. The merged rule
  // keeps the first one's place, so C:\other comes second.
  ASSERT_EQ(compiled->rules.size(), 2u);
  EXPECT_EQ(compiled->rules[0].access, FilesystemAccess::Write);
  // SRC\GEN equals src\gen apart from case and is not added again.
  EXPECT_EQ(compiled->rules[0].read_only_subpaths.size(), 1u);
  EXPECT_EQ(compiled->rules[1].target.selector()->path, N("C:\\other"));

  // Globs merge on anchor, prefix and names, case aside; anchors never mix.
  compiled = CompiledFilesystemPolicy::compile(policy_of({
      glob_rule("C:\\x\\*.PEM", GlobAnchor::Absolute),
      glob_rule("c:/x/*.pem", GlobAnchor::Absolute),
      glob_rule("x\\*.pem", GlobAnchor::Workspace),
      // A selector never equals a glob.
      selector_rule(absolute("C:\\x\\*.pem"), FilesystemAccess::Deny),
  }));
  ASSERT_TRUE(compiled);
  // Four rules go in and three come out: the first two merge, while the workspace glob and the
  // selector stay apart. The selector's path has the same text as the glob, but there the * is an
  // ordinary character of a path and not a wildcard.
  ASSERT_EQ(compiled->rules.size(), 3u);
  // As with selectors, the first rule's spelling is the one kept.
  EXPECT_EQ(compiled->rules[0].target.glob()->pattern, N("C:\\x\\*.PEM"));

  // Deny wins; Error wins over Skip.
  FilesystemRule skip =
      selector_rule(PathSelector::of(PathSelectorKind::Tmpdir), FilesystemAccess::Write);
  // Both rules target Tmpdir, so they merge; this one differs from the next in access and in what
  // to do about a missing path.
  skip.missing_path = MissingPathBehavior::Skip;
  FilesystemRule error =
      selector_rule(PathSelector::of(PathSelectorKind::Tmpdir), FilesystemAccess::Deny);
  compiled = CompiledFilesystemPolicy::compile(policy_of({skip, error}));
  ASSERT_EQ(compiled->rules.size(), 1u);
  EXPECT_EQ(compiled->rules[0].access, FilesystemAccess::Deny);
  // Access and missing path are merged separately, each taking its stricter value whichever rule
  // it comes from.
  EXPECT_EQ(compiled->rules[0].missing_path, MissingPathBehavior::Error);
  compiled = CompiledFilesystemPolicy::compile(policy_of({skip, skip}));
  // Merging two Skip rules keeps Skip, so the Error above came from the other rule and not from
  // the merging itself.
  EXPECT_EQ(compiled->rules[0].missing_path, MissingPathBehavior::Skip);
}

}  // namespace
}  // namespace quillmere::policy
