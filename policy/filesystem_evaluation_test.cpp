/*
 * Runs compiled filesystem policies over tables of Windows paths and checks the decision given for
 * each one. The helpers turn short path strings into rules, a context of roots and a compiled
 * policy, and expect_decisions then evaluates the listed paths against that policy and context.
 * Two later tests call the glob matcher and the root depth search directly. The last test tries
 * pairs of rules under many spellings of a workspace root and holds evaluate to
 * reference_decision, a plain restatement of the rules that works without the data prepared by
 * compile.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/native_string_testing.h"
#include "policy/composition_testing.h"
#include "policy/filesystem.h"
#include "policy/path.h"

namespace quillmere::policy {
namespace {

using composition_testing::selector_rule;
using quillmere::testing::N;

FilesystemRule absolute(const char* path, FilesystemAccess access) {
  return selector_rule(PathSelector::absolute(N(path)), access);
}
// The path is resolved against the workspace roots of the context at evaluation, so one such rule
// can cover several directories. The path "." stands for the root itself.
FilesystemRule workspace(const char* path, FilesystemAccess access) {
  return selector_rule(*workspace_relative_path(N(path)), access);
}
// Deny is the one access a glob rule may carry, so the helper takes no access argument.
FilesystemRule deny_glob(const char* pattern, GlobAnchor anchor) {
  auto glob = FilesystemGlobRule::parse(N(pattern), anchor);
  EXPECT_TRUE(glob) << glob.error().display();
  return *FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(*glob)),
                               FilesystemAccess::Deny);
}

EffectivePathContext context_with(std::vector<const char*> workspace_roots) {
  auto context = EffectivePathContext::add_root(EffectivePathContext::make(), N("C:\\"));
  for (const char* root : workspace_roots)
    context = EffectivePathContext::add_workspace_root(std::move(*context), N(root));
  return std::move(*context);
}

// Rules are added in the order given, which lets tests swap two of them to show that order does
// not matter. Unless a test passes its own policy, .git is a protected name. A policy in another
// mode must come with an empty rule list, since add_rule refuses such a policy.
CompiledFilesystemPolicy compiled(
    std::vector<FilesystemRule> rules,
    FilesystemPolicy policy = FilesystemPolicy::default_protected_paths()) {
  for (auto& rule : rules) policy = *FilesystemPolicy::add_rule(std::move(policy), std::move(rule));
  auto result = CompiledFilesystemPolicy::compile(policy);
  EXPECT_TRUE(result) << result.error().display();
  return *result;
}

struct Expectation {
  const char* path;
  FilesystemDecision decision;
};

void expect_decisions(const CompiledFilesystemPolicy& policy, const EffectivePathContext& context,
                      std::initializer_list<Expectation> expectations) {
  for (const auto& e : expectations) {
    auto decision = policy.evaluate(N(e.path), context);
    // A path that fails to evaluate ends the helper at once, because there is no decision to read,
    // while a wrong decision is recorded and the loop goes on. Names are compared instead of
    // enumerators so that a failure prints readable text.
    ASSERT_TRUE(decision) << e.path << ": " << decision.error().display();
    EXPECT_EQ(name_of(*decision), name_of(e.decision)) << e.path;
  }
}

constexpr auto Read = FilesystemDecision::Read;
constexpr auto Write = FilesystemDecision::Write;
constexpr auto Deny = FilesystemDecision::Deny;

TEST(FilesystemEvaluation, PathChecksComeFirst) {
  const auto context = context_with({"C:\\w"});
  // An unrestricted policy would otherwise answer Write for any path, so getting the same errors
  // from it shows that the path is checked before the mode is looked at.
  const CompiledFilesystemPolicy policies[] = {
      compiled({}), compiled({}, FilesystemPolicy{.mode = FilesystemMode::Unrestricted})};
  for (const auto& policy : policies) {
    // The path is a std::string because one case holds a NUL. Its explicit length of 7 counts C,
    // the colon, the backslash, a, the NUL and two dots; without it the string would end at the
    // NUL.
    const struct {
      std::string path;
      PolicyError::Kind kind;
    } cases[] = {
        {"C:\\w\\..\\x", PolicyError::Kind::ParentTraversal},
        {"w\\x", PolicyError::Kind::ExpectedAbsolute},
        {"", PolicyError::Kind::ExpectedAbsolute},
        {"C:x", PolicyError::Kind::ExpectedAbsolute},
        {std::string("C:\\a\0..", 7), PolicyError::Kind::PathContainsNul},
    };
    for (const auto& c : cases) {
      auto result = policy.evaluate(NativeString(c.path), context);
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind, c.kind) << c.path;
      // The error carries the path as the caller spelled it, including anything after a NUL.
      EXPECT_EQ(result.error().path, NativeString(c.path));
    }
  }
  // A restricted policy without rules denies everything, even the workspace root itself: being in
  // the context grants no access until a rule refers to it.
  expect_decisions(compiled({}), context,
                   {{"C:\\w", Deny}, {"C:\\", Deny}, {"\\\\srv\\share\\x", Deny}});
}

TEST(FilesystemEvaluation, WorkspaceWriteAndProtectedNames) {
  const auto context = context_with({"C:\\w"});
  const auto policy = compiled({workspace(".", FilesystemAccess::Write)});
  expect_decisions(policy, context,
                   {{"C:\\w\\a\\b.txt", Write},
                    {"c:/W/a", Write},
                    {"C:\\w", Write},
                    {"\\\\?\\C:\\w\\a", Write},
                    {"C:\\wx\\a", Deny},
                    {"C:\\w\\.git\\config", Read},
                    {"C:\\w\\sub\\.GIT", Read},
                    {"C:\\w\\x.git", Write}});

  // Taking .git off the protected list leaves the workspace rule's Write standing for the same
  // paths that were Read above.
  FilesystemPolicy allowed =
      FilesystemPolicy::allow_git_write(FilesystemPolicy::default_protected_paths());
  expect_decisions(compiled({workspace(".", FilesystemAccess::Write)}, allowed), context,
                   {{"C:\\w\\.git\\config", Write}, {"C:\\w\\sub\\.GIT", Write}});

  // A protected path of several names is found as a run anywhere in the path.
  auto nested = *FilesystemPolicy::add_protected_path(FilesystemPolicy{}, N("a\\b"));
  // The names must be adjacent: x\A\B\y holds the run a, b, but in a\x\b another name stands
  // between them.
  expect_decisions(compiled({workspace(".", FilesystemAccess::Write)}, nested), context,
                   {{"C:\\w\\x\\A\\B\\y", Read}, {"C:\\w\\a\\x\\b", Write}});
}

TEST(FilesystemEvaluation, DeepestRuleDecides) {
  const auto context = context_with({"C:\\w"});
  // Depth is the number of names in the path that matched. For C:\w\docs\a the read-only subpath
  // raises the first rule from depth 1 to 2 and turns it to Read. For C:\w\docs\notes\x the second
  // rule matches at depth 3 and its Write wins over that Read.
  auto with_docs = *FilesystemRule::add_read_only_subpath(workspace(".", FilesystemAccess::Write),
                                                          *workspace_relative_path(N("docs")));
  expect_decisions(
      compiled({with_docs, absolute("C:\\w\\docs\\notes", FilesystemAccess::Write)}), context,
      {{"C:\\w\\docs\\a", Read}, {"C:\\w\\docs\\notes\\x", Write}, {"C:\\w\\src", Write}});

  // Equal depth goes to read, in either order.
  expect_decisions(compiled({absolute("C:\\w", FilesystemAccess::Write),
                             workspace(".", FilesystemAccess::Read)}),
                   context, {{"C:\\w\\x", Read}});
  expect_decisions(compiled({workspace(".", FilesystemAccess::Read),
                             absolute("C:\\w", FilesystemAccess::Write)}),
                   context, {{"C:\\w\\x", Read}});

  expect_decisions(
      compiled({selector_rule(PathSelector::of(PathSelectorKind::Root), FilesystemAccess::Read),
                workspace(".", FilesystemAccess::Write)}),
      context, {{"C:\\Windows\\x", Read}, {"C:\\w\\x", Write}, {"D:\\x", Deny}});

  // A read-only subpath of another kind above the rule keeps the rule's own
  // depth; of several, the deepest containing one sets it, in either order.
  auto with_root = *FilesystemRule::add_read_only_subpath(
      absolute("C:\\w", FilesystemAccess::Write), PathSelector::of(PathSelectorKind::Root));
  // For C:\w\x the first rule has depth 1 and its Root subpath depth 0. The subpath contains the
  // path, so the rule reads as Read, yet its depth stays 1 and ties with the workspace Write,
  // giving Read. Were the depth to drop to 0, the workspace rule would win with Write.
  expect_decisions(compiled({with_root, workspace(".", FilesystemAccess::Write)}), context,
                   {{"C:\\w\\x", Read}});
  for (bool deeper_first : {true, false}) {
    std::vector<PathSelector> subpaths = {PathSelector::absolute(N("C:\\w\\a")),
                                          PathSelector::absolute(N("C:\\w\\a\\b"))};
    if (deeper_first) std::swap(subpaths[0], subpaths[1]);
    FilesystemRule rule = absolute("C:\\w", FilesystemAccess::Write);
    for (const auto& subpath : subpaths)
      rule = *FilesystemRule::add_read_only_subpath(std::move(rule), subpath);
    // For C:\w\a\b\x the first rule must reach depth 3 through its a\b subpath to tie with the
    // separate Write at depth 3 and turn the answer to Read. If the subpath a, at depth 2, could
    // set the depth when listed last, the answer would be Write.
    expect_decisions(compiled({rule, absolute("C:\\w\\a\\b", FilesystemAccess::Write)}), context,
                     {{"C:\\w\\a\\b\\x", Read}, {"C:\\w\\a\\x", Read}, {"C:\\w\\x", Write}});
  }

  // Nested workspace roots: a workspace rule applies at its deepest root.
  expect_decisions(compiled({workspace(".", FilesystemAccess::Write),
                             absolute("C:\\w", FilesystemAccess::Read)}),
                   context_with({"C:\\w", "C:\\w\\inner"}),
                   {{"C:\\w\\inner\\x", Write}, {"C:\\w\\x", Read}});

  // A deny applies at once, whatever its depth or place.
  for (bool deny_first : {true, false}) {
    // The Write rule is the deeper one, 3 names against 2, and still loses to the deny. C:\w\x is
    // outside both rules, so it is denied because nothing matches it.
    std::vector<FilesystemRule> rules = {absolute("C:\\w\\secret\\public", FilesystemAccess::Write),
                                         absolute("C:\\w\\secret", FilesystemAccess::Deny)};
    if (deny_first) std::swap(rules[0], rules[1]);
    expect_decisions(compiled(rules), context,
                     {{"C:\\w\\secret\\public\\x", Deny}, {"C:\\w\\x", Deny}});
  }
}

TEST(FilesystemEvaluation, SelectorsResolveAgainstTheContext) {
  // With two workspace roots the rule on src resolves to both C:\w\src and D:\src.
  auto context = context_with({"C:\\w", "D:\\"});
  context.tmpdir = N("C:\\t");
  const auto policy = compiled(
      {workspace("src", FilesystemAccess::Write),
       selector_rule(PathSelector::of(PathSelectorKind::Tmpdir), FilesystemAccess::Write),
       selector_rule(PathSelector::of(PathSelectorKind::SlashTmp), FilesystemAccess::Write)});
  // C:\tmp comes out as Deny although a SlashTmp rule grants Write: that selector does not cover
  // the directory here.
  expect_decisions(
      policy, context,
      {{"C:\\w\\src\\a", Write}, {"D:\\src", Write}, {"C:\\t\\x", Write}, {"C:\\tmp", Deny}});
  // An empty context resolves every context-bound selector to nothing.
  expect_decisions(policy, EffectivePathContext::make(),
                   {{"C:\\w\\src\\a", Deny}, {"C:\\t\\x", Deny}});
}

TEST(FilesystemEvaluation, DenyGlobs) {
  const auto context = context_with({"C:\\w"});
  // The ** may stand for no names at all, so key.pem directly in the root is denied too.
  // D:\other\key.pem is outside the workspace and the glob does not reach it; it is denied because
  // no rule grants it access.
  expect_decisions(compiled({deny_glob("**\\*.pem", GlobAnchor::Workspace),
                             workspace(".", FilesystemAccess::Write)}),
                   context,
                   {{"C:\\w\\a\\key.PEM", Deny},
                    {"C:\\w\\key.pem", Deny},
                    {"C:\\w\\key.pem.bak", Write},
                    {"D:\\other\\key.pem", Deny}});

  // A single * stays within one name, so data\sub\a.key is not matched and keeps the Write of the
  // Root rule. C:\data itself has no name left for *.key to match.
  expect_decisions(
      compiled({deny_glob("C:\\data\\*.key", GlobAnchor::Absolute),
                selector_rule(PathSelector::of(PathSelectorKind::Root), FilesystemAccess::Write)}),
      context,
      {{"c:\\DATA\\a.key", Deny},
       {"C:\\data\\sub\\a.key", Write},
       {"\\\\?\\C:\\data\\b.key", Deny},
       {"C:\\data", Write}});

  // A trailing ** also matches the directory it follows, so C:\data is denied along with
  // everything below it. C:\database is a different name and is untouched.
  expect_decisions(
      compiled({deny_glob("C:\\data\\**", GlobAnchor::Absolute),
                selector_rule(PathSelector::of(PathSelectorKind::Root), FilesystemAccess::Write)}),
      context, {{"C:\\data", Deny}, {"C:\\data\\a\\b", Deny}, {"C:\\database", Write}});

  // A workspace glob applies below any root and never with no roots.
  const auto braces =
      compiled({deny_glob("{build,out}\\**\\*.{o,obj}", GlobAnchor::Workspace),
                selector_rule(PathSelector::of(PathSelectorKind::Root), FilesystemAccess::Write)});
  // Each root is tried in turn, and what is left of the path below it is matched. Below C:\w the
  // names are OUT, x and y.obj, with ** taking x; below C:\a they are build and y.o, with **
  // taking nothing.
  expect_decisions(
      braces, context_with({"C:\\a", "C:\\w"}),
      {{"C:\\w\\OUT\\x\\y.obj", Deny}, {"C:\\a\\build\\y.o", Deny}, {"C:\\w\\src\\y.o", Write}});
  expect_decisions(braces, context_with({}), {{"C:\\w\\out\\y.o", Write}});

  // The root's prefix must agree and its names lead the path's; a path
  // above the root is not below it.
  const auto keys =
      compiled({deny_glob("**\\*.pem", GlobAnchor::Workspace),
                selector_rule(PathSelector::of(PathSelectorKind::Root), FilesystemAccess::Write),
                absolute("D:\\", FilesystemAccess::Write),
                absolute("\\\\srv\\share", FilesystemAccess::Write)});
  expect_decisions(keys, context_with({"\\\\?\\C:\\W\\sub", "\\\\srv\\share\\w"}),
                   {{"C:\\w\\SUB\\a.pem", Deny},
                    {"D:\\w\\sub\\a.pem", Write},
                    {"C:\\w\\a.pem", Write},
                    {"C:\\w\\subx\\a.pem", Write},
                    {"\\\\SRV\\Share\\w\\a.pem", Deny},
                    {"\\\\srv\\share\\a.pem", Write}});
}

TEST(FilesystemEvaluation, OtherModesLookAtNothingElse) {
  const auto context = context_with({"C:\\w"});
  // With no rules a restricted policy would deny both paths, so the Write comes from the mode
  // alone. External has a decision of its own, which tells the caller that this policy does not
  // settle the access.
  expect_decisions(compiled({}, FilesystemPolicy{.mode = FilesystemMode::Unrestricted}), context,
                   {{"C:\\w\\.git\\config", Write}, {"D:\\x", Write}});
  expect_decisions(compiled({}, FilesystemPolicy{.mode = FilesystemMode::External}), context,
                   {{"C:\\w\\x", FilesystemDecision::External}});
}

TEST(FilesystemEvaluation, GlobHelpers) {
  GlobPathParts parts = glob_path_parts(N("\\\\?\\C:\\A\\.\\b\\"));
  EXPECT_EQ(parts.prefix, N("C:"));
  EXPECT_EQ(parts.names, (std::vector<NativeString>{N("A"), N("b")}));
  // An unpaired surrogate has no UTF-8 form, so it turns into U+FFFD, whose UTF-8 bytes are EF BF
  // BD. The path can then still be matched as text.
  parts = glob_path_parts(
      NativeString::from_utf16(std::u16string{u'C', u':', u'\\', char16_t(0xD800)}));
  EXPECT_EQ(parts.names, std::vector<NativeString>{N("\xEF\xBF\xBD")});

  // A match has to use up both the pattern and the path: a\b fails on a, b, c because c is left
  // over, and on b because a is missing. The * needs exactly one name, so *\** fails on an empty
  // path, whereas ** alone accepts it.
  const struct {
    const char* glob;
    std::vector<NativeString> names;
    bool matches;
  } cases[] = {
      {"**", {}, true},
      {"**", {N("a"), N("b")}, true},
      {"*", {}, false},
      {"a\\**\\b", {N("A"), N("B")}, true},
      {"a\\**\\b", {N("a"), N("x"), N("y"), N("b")}, true},
      {"a\\**\\b", {N("a"), N("x")}, false},
      {"**\\**\\x", {N("x")}, true},
      {"*\\x", {N("a"), N("b"), N("x")}, false},
      {"a\\b", {N("a"), N("b")}, true},
      {"a\\b", {N("a"), N("b"), N("c")}, false},
      {"a\\b", {N("b")}, false},
      {"**\\a\\b", {N("a"), N("b")}, true},
      {"**\\a\\b", {N("x"), N("a"), N("b")}, true},
      {"**\\a\\b", {N("a"), N("b"), N("x")}, false},
      {"**\\a\\b", {N("b")}, false},
      {"x\\**\\*.pem", {N("x"), N("k.pem")}, true},
      {"x\\**\\*.pem", {N("y"), N("z"), N("k.pem")}, false},
      {"x\\**\\*.pem", {N("k.pem")}, false},
      {"*\\**", {}, false},
  };
  for (const auto& c : cases) {
    auto glob = *FilesystemGlobRule::parse(N(c.glob), GlobAnchor::Workspace);
    // Names and matchers go in side by side, one matcher for each name of the pattern.
    EXPECT_EQ(match_glob_names(glob.names, glob.matchers, c.names), c.matches) << c.glob;
  }
  // An absolute glob needs an absolute path and an agreeing prefix.
  auto glob = *FilesystemGlobRule::parse(N("C:\\**"), GlobAnchor::Absolute);
  // The context has no roots at all, which shows that an absolute glob does not depend on them.
  const auto context = EffectivePathContext::make();
  EXPECT_TRUE(glob.matches(N("c:\\x"), context));
  // C:x shares the prefix C: but is relative to the drive's current directory, so the prefix alone
  // is not enough.
  EXPECT_FALSE(glob.matches(N("C:x"), context));
  EXPECT_FALSE(glob.matches(N("D:\\x"), context));
  EXPECT_FALSE(glob.matches(N("\\\\srv\\share\\x"), context));
}

TEST(FilesystemEvaluation, MatchingRootDepthAgreesWithNativeContainment) {
  // C:\w\. counts one name, as the dot adds no depth. The path C:\w\src\x is below the first three
  // entries, at depths 0, 1 and 2, and the largest is returned.
  const std::vector<NativeString> resolved = {N("C:\\"), N("C:\\w\\."), N("c:\\W\\src"),
                                              N("D:\\x")};
  RootDepth depth = matching_root_depth(resolved, N("C:\\w\\src\\x"), 0);
  EXPECT_TRUE(depth.found);
  EXPECT_EQ(depth.depth, 2u);
  depth = matching_root_depth(resolved, N("C:\\w"), 0);
  EXPECT_EQ(depth.depth, 1u);
  depth = matching_root_depth(resolved, N("C:\\v"), 5);
  EXPECT_TRUE(depth.found);
  EXPECT_EQ(depth.depth, 5u);
  EXPECT_FALSE(matching_root_depth(resolved, N("E:\\x"), 0).found);

  // The evaluation compares by precomputed key; it must agree with
  // native_path_starts_with on every kind of base.
  const char* paths[] = {"C:\\w\\src\\x", "c:/W", "\\\\srv\\share\\x", "\\\\?\\C:\\w\\a",
                         "C:\\w\\..\\v"};
  // Bare drives, an empty base, a relative one and bases with ".." are included. No answers are
  // written down: whatever native_path_starts_with says is what the depth search must find.
  const char* bases[] = {"C:\\",
                         "c:\\W",
                         "C:\\wx",
                         "\\\\srv\\share",
                         "//srv/share",
                         "\\\\?\\C:\\w",
                         "\\\\?\\C:",
                         "C:",
                         "",
                         "C:\\w\\..\\w",
                         "\\\\?\\Volume{x}\\a\\..\\b",
                         "w"};
  for (const char* path : paths) {
    for (const char* base : bases) {
      EXPECT_EQ(matching_root_depth({N(base)}, N(path), 0).found,
                native_path_starts_with(N(path), N(base)))
          << path << " under " << base;
    }
  }
}

// The evaluation exactly as its rules read, built on the native comparison
// and the selector resolution alone.
FilesystemDecision reference_decision(const CompiledFilesystemPolicy& policy,
                                      const NativeString& path,
                                      const EffectivePathContext& context) {
  // Returns the largest number of names among the resolved paths that contain the path, starting
  // from the depth passed in, so the result is never smaller than that. It sets found to true but
  // does not clear it, so each caller starts with false.
  auto depth_in = [&](const PathSelector& selector, std::size_t depth, bool& found) {
    for (const NativeString& resolved : selector.resolve(context)) {
      if (!native_path_starts_with(path, resolved)) continue;
      found = true;
      std::size_t names = 0;
      for (const auto& component : native_path_key(resolved).components)
        if (component.kind == NativeComponentKind::Normal) ++names;
      depth = std::max(depth, names);
    }
    return depth;
  };
  std::optional<FilesystemDecision> best;
  std::size_t best_depth = 0;
  for (const FilesystemRule& rule : policy.rules) {
    std::size_t depth = 0;
    // Depth stays 0 for a glob. That has no effect, because a compiled glob rule is a deny and
    // returns just below.
    if (const FilesystemGlobRule* glob = rule.target.glob()) {
      if (!glob->matches(path, context)) continue;
    } else {
      bool found = false;
      depth = depth_in(*rule.target.selector(), 0, found);
      if (!found) continue;
    }
    // Returning here, before any depth is compared, is what makes a deny win over deeper rules and
    // over rules already seen.
    if (rule.access == FilesystemAccess::Deny) return Deny;
    FilesystemDecision decision = rule.access == FilesystemAccess::Write ? Write : Read;
    if (decision == Write) {
      for (const PathSelector& subpath : rule.read_only_subpaths) {
        bool found = false;
        // Passing the current depth in means it can only grow. With subpaths at depths 3 and 2 the
        // result is 3 in either order.
        std::size_t inner = depth_in(subpath, depth, found);
        if (found) {
          decision = Read;
          depth = inner;
        }
      }
    }
    if (!best || depth > best_depth) {
      best = decision;
      best_depth = depth;
    } else if (depth == best_depth) {
      // On a tie Write survives only if both sides are Write, so the order of the rules cannot
      // change the result.
      best = *best == Write && decision == Write ? Write : Read;
    }
  }
  if (!best) return Deny;
  // Protected names matter only for Write, which they lower to Read. A Read needs no lowering, and
  // a deny has already returned.
  if (*best == Write)
    for (const NativeString& name : policy.protected_paths)
      if (native_path_find_sequence(path, name)) return Read;
  return *best;
}

TEST(FilesystemEvaluation, AgreesWithTheRulesOnEverySpellingOfRoots) {
  // Selector keys are built ahead of the context; workspace roots of every
  // spelling, some of which change their prefix when joined, must not make
  // that visible.
  auto subpath_rule = *FilesystemRule::add_read_only_subpath(
      workspace(".", FilesystemAccess::Write), *workspace_relative_path(N("src\\gen")));
  const std::vector<FilesystemRule> rules = {
      absolute("C:\\w\\src", FilesystemAccess::Write),
      absolute("c:/W/", FilesystemAccess::Write),
      absolute("\\\\srv\\share\\w", FilesystemAccess::Write),
      workspace(".", FilesystemAccess::Write),
      workspace("SRC", FilesystemAccess::Write),
      workspace("src\\gen", FilesystemAccess::Write),
      workspace("share", FilesystemAccess::Write),
      selector_rule(PathSelector::of(PathSelectorKind::Root), FilesystemAccess::Write),
      selector_rule(PathSelector::of(PathSelectorKind::Tmpdir), FilesystemAccess::Write),
      subpath_rule,
  };
  const char* workspace_roots[] = {
      "C:\\w",
      "c:/w/",
      "C:\\w\\.",
      "\\\\?\\C:\\w",
      "\\\\.\\C:\\w",
      "\\\\?\\C:",
      "\\\\.\\C:",
      "\\\\?\\UNC\\srv",
      "\\\\?\\UNC\\srv\\share",
      "\\\\srv\\share",
      "//srv/share/w",
      "\\\\?\\Volume{x}",
      "\\\\.\\pipe",
      "C:\\",
  };
  const char* paths[] = {
      "C:\\w",
      "C:\\w\\src\\a",
      "C:\\w\\SRC\\gen\\x",
      "C:\\src\\gen",
      "C:\\share\\x",
      "\\\\srv\\share\\src",
      "\\\\srv\\share\\w\\src",
      "//srv/share/w/src/gen",
      "\\\\?\\C:\\src",
      "\\\\?\\Volume{x}\\src\\gen",
      "\\\\.\\pipe\\src",
      "C:\\t\\x",
  };
  // Counts how often each decision is expected, indexed by its enumerator, so Read, Write and Deny
  // must keep the values 0 to 2. External cannot occur, as reference_decision does not return it.
  std::size_t seen[3] = {};
  for (const char* root : workspace_roots) {
    auto added = EffectivePathContext::add_workspace_root(context_with({}), N(root));
    ASSERT_TRUE(added) << root;
    EffectivePathContext context = std::move(*added);
    // Gives the Tmpdir rule something to resolve to, so that C:\t\x can match it.
    context.tmpdir = N("C:\\t");
    for (std::size_t i = 0; i < rules.size(); ++i) {
      for (std::size_t j = 0; j < rules.size(); ++j) {
        FilesystemRule second = rules[j];
        // Pairing a Write with a Read makes ties and depth differences visible in the result. The
        // rule with read-only subpaths stays Write, since such subpaths are refused under any
        // other access.
        if (second.read_only_subpaths.empty()) second.access = FilesystemAccess::Read;
        CompiledFilesystemPolicy policy = compiled({rules[i], second});
        // The copy is used for j = 0 alone, so preparing on the spot is tried once for each first
        // rule; for other values of j both rounds use the compiled policy.
        CompiledFilesystemPolicy unprepared = policy;
        unprepared.prepared = nullptr;
        for (const char* path : paths) {
          FilesystemDecision expected = reference_decision(policy, N(path), context);
          ++seen[static_cast<int>(expected)];
          // A policy assembled without compile is prepared on the spot.
          for (const auto* side : {&policy, j == 0 ? &unprepared : &policy}) {
            auto decision = side->evaluate(N(path), context);
            ASSERT_TRUE(decision) << path;
            EXPECT_EQ(name_of(*decision), name_of(expected))
                << path << " with root " << root << ", rules " << i << ", " << j;
          }
        }
      }
    }
  }
  // Guards against an empty agreement: if the tables ever stopped producing one of the three
  // decisions, the comparisons above would still pass without testing it.
  for (std::size_t count : seen) EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace quillmere::policy
