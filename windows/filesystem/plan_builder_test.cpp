/*
 * Exercises the lowering of a composed policy into enforcement targets against real directories on
 * a test machine. A typical test takes a builder over a composed sandbox, adds existing or missing
 * paths, closes it with collect_enforcement_targets and compares kinds, flags, final paths and
 * anchors. The builder keeps references to its sandbox and path context, so both must outlive it,
 * whether they come from the fixture or are locals of the test. The disk is read when a path is
 * added and again during collection, so directories have to exist before the step that looks for
 * them.
 */
#include "windows/filesystem/plan_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/wine_testing.h"
#include "policy/backend_preparation.h"
#include "policy/composition_testing.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"
#include "windows/filesystem/profile_digest.h"

namespace quillmere::windows::filesystem {
namespace {

using namespace policy::composition_testing;
using policy::FilesystemAccess;
using Kind = FilesystemPlanError::Kind;

// On Windows, in the test machine's own directory.
NativeString path(const char* text) { return NativeString(win32::standin::on_test_machine(text)); }

// The workspace C:\w writable, C:\r and C:\w\ro readable, C:\w\no denied;
// `.git` and `.hg` (or `also`) protected unless `protect` is false.
policy::SandboxPolicy launch_policy(bool protect = true, const char* also = ".hg") {
  policy::SandboxPolicy base;
  // Without protection the filesystem policy stays as constructed, so the workspace's write rule
  // also reaches `.git`. RefusesInconsistentTargets needs that to provoke a writable protected
  // name.
  if (protect) {
    base.filesystem = policy::FilesystemPolicy::add_protected_path(
                          policy::FilesystemPolicy::default_protected_paths(), path(also))
                          .value();
  }
  // This selector is relative; it means C:\w only because context_for registers that directory as
  // the workspace root.
  policy::SandboxPolicy policy = with_rule(
      std::move(base), selector_rule(policy::current_relative_path(), FilesystemAccess::Write));
  policy = with_rule(std::move(policy), selector_rule(policy::PathSelector::absolute(path("C:\\r")),
                                                      FilesystemAccess::Read));
  // This rule and the next one lie inside the writable workspace and narrow it, which gives the
  // tests one path of each access: sub is Write, ro is Read, no is Deny.
  policy = with_rule(
      std::move(policy),
      selector_rule(policy::PathSelector::absolute(path("C:\\w\\ro")), FilesystemAccess::Read));
  return with_rule(
      std::move(policy),
      selector_rule(policy::PathSelector::absolute(path("C:\\w\\no")), FilesystemAccess::Deny));
}

// C:\r, C:\w with ro, no, sub and .git below it; C:\w is the workspace.
class PlanBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `.hg` is left out although launch_policy protects it, so that CollectsClassifiedTargets has
    // a protected name that is missing. C:\w itself comes into being as the parent of the others.
    for (const char16_t* dir :
         {u"C:\\r", u"C:\\w\\ro", u"C:\\w\\no", u"C:\\w\\sub", u"C:\\w\\.git"}) {
      ASSERT_TRUE(win32::create_directory_all(win32::standin::on_test_machine(dir)));
    }
  }
  // The builder refers to sandbox_ and context_, and its check captures `this`, so it must not
  // outlive the fixture. It starts with readable_base_present false; a test that expects
  // collection to succeed has to set the flag first.
  FilesystemPlanBuilder builder() {
    FilesystemPlanBuilder out(
        sandbox_, context_, [this]() -> Result<void, policy::BackendPreflightError> {
          // The member is read when the check runs, not when the builder is made, so changing
          // refuse_ also affects builders that already exist.
          if (refuse_) {
            return Err(policy::BackendPreflightError::of(
                policy::BackendPreflightError::Kind::BackendIdentityMismatch));
          }
          return {};
        });
    // Only `.git` is searched for by default. The policy protects `.hg` as well, but a test that
    // wants it planned adds the name itself.
    out.protected_names.emplace(policy::native_path_key(path(".git")), path(".git"));
    return out;
  }

  // Members are initialised in declaration order, and the initialisers below call path(), which
  // maps into the test machine's directory. The machine therefore has to stay first, which also
  // makes it the last to be destroyed.
  win32::standin::TestMachine machine_;
  policy::ComposedSandbox sandbox_ =
      compose(launch_policy(),
              policy::PolicyCeiling{.policy = policy_of(policy::FilesystemMode::Unrestricted)});
  // Static because it runs in a member initialiser and must not touch the fixture's other members;
  // tests that compose their own sandbox call it too.
  static policy::SandboxPathContext context_for(const policy::ComposedSandbox& sandbox) {
    return policy::backend_path_context(sandbox,
                                        policy::EffectivePathContext::add_workspace_root(
                                            policy::EffectivePathContext::make(), path("C:\\w"))
                                            .value())
        .value();
  }
  // Built from sandbox_, so it has to be declared after it.
  policy::SandboxPathContext context_ = context_for(sandbox_);
  bool refuse_ = false;

  // The final paths of the protected-name targets found below the workspace
  // C:\w, each read-only there; only the top-level path is ever recorded as
  // missing.
  std::vector<NativeString> protected_targets_below_workspace() {
    FilesystemPlanBuilder plan = builder();
    // Set by hand because the only root added here is the writable one, and collection refuses a
    // plan without a readable base.
    plan.readable_base_present = true;
    EXPECT_TRUE(add_policy_target(plan, path("C:\\w"), path("C:\\w"), {.rule_root = true}));
    auto collected = collect_enforcement_targets(std::move(plan));
    // ASSERT_TRUE needs a function returning void, so the failure is recorded here and the next
    // line returns before the missing value is used.
    EXPECT_TRUE(collected) << collected.error().message();
    if (!collected) return {};
    std::vector<NativeString> found;
    for (const EnforcementTarget& target : collected->targets) {
      // Leaves out the write root itself. The rest keep the key order of the collected targets, so
      // callers can compare whole vectors.
      if (!target.flags.protected_name) continue;
      EXPECT_EQ(target.kind, TargetKind::ReadOnlyInsideWriteRoot);
      found.push_back(target.pinned.final_path);
    }
    // Holds because SetUp created C:\w\.git, the one top-level path that could be recorded as
    // missing here.
    EXPECT_TRUE(collected->missing.empty());
    return found;
  }
};

// One object reached by several rules: one target, the stricter access, the
// OR of the flags, the first handle and requested path.
TEST(FilesystemPlanErrors, EveryVariantsNameAndMessage) {
  const NativeString p("C:\\w");
  auto at = [&](Kind kind) { return FilesystemPlanError::at(kind, p); };
  struct Case {
    FilesystemPlanError error;
    std::string_view name;
    std::string message;
  };
  // Messages show a path in quotes with its backslashes escaped, so C:\w reads "C:\\w" even in the
  // raw strings. The first and last rows have no text of their own in the table of kinds and must
  // yield the message of the error they carry.
  const Case cases[] = {
      {FilesystemPlanError::backend_contract(policy::BackendPreflightError::of(
           policy::BackendPreflightError::Kind::CommandEnvironmentMismatch)),
       "BackendContract", "command environment does not match the composed requested environment"},
      {at(Kind::ExternalOwnership), "ExternalOwnership",
       "Windows filesystem planning does not accept external ownership"},
      {at(Kind::MissingReadablePlatformBase), "MissingReadablePlatformBase",
       "Windows elevated filesystem enforcement requires a readable root or platform-minimal "
       "scope"},
      {at(Kind::SlashTmpScope), "SlashTmpScope",
       "Windows filesystem planning cannot enforce the conventional Unix /tmp selector"},
      {at(Kind::RequiredPathMissing), "RequiredPathMissing",
       R"(Windows filesystem rule requires missing path "C:\\w")"},
      {FilesystemPlanError::metadata(p, IoError::invalid_data("disk gone")), "Metadata",
       R"(failed to inspect Windows filesystem target "C:\\w": disk gone)"},
      {FilesystemPlanError::glob_scan(p, IoError::invalid_data("disk gone")), "GlobScan",
       R"(failed to enumerate Windows deny-glob root "C:\\w": disk gone)"},
      {at(Kind::GlobReparsePoint), "GlobReparsePoint",
       R"(Windows deny-glob scan encountered reparse point "C:\\w")"},
      {at(Kind::UnboundedRootGlob), "UnboundedRootGlob",
       "Windows rejects an unbounded recursive deny glob rooted at a complete volume"},
      {FilesystemPlanError::read_only_outside(p, NativeString("C:\\r")), "ReadOnlyOutsideWriteRoot",
       R"(read-only path "C:\\w" is outside its resolved writable root "C:\\r")"},
      {at(Kind::ReadOnlyPolicyMismatch), "ReadOnlyPolicyMismatch",
       R"(read-only path "C:\\w" remained writable after effective policy composition)"},
      {at(Kind::ProtectedPathWritable), "ProtectedPathWritable",
       R"(protected path "C:\\w" remained writable after effective policy composition)"},
      {at(Kind::GlobPolicyMismatch), "GlobPolicyMismatch",
       R"(deny-glob match "C:\\w" was not denied by the complete effective policy)"},
      {at(Kind::ExternalPath), "ExternalPath",
       R"(Windows filesystem planning received an externally enforced path "C:\\w")"},
      {at(Kind::MissingTargetWithoutAnchor), "MissingTargetWithoutAnchor",
       R"(missing protected or read-only target "C:\\w" has no validated existing ancestor)"},
      {FilesystemPlanError::from(EnforcementPathError{EnforcementPathError::Kind::Nul, p}),
       "InvalidPath", R"(Windows filesystem path contains NUL: "C:\\w")"},
  };
  std::set<Kind> kinds;
  for (const Case& c : cases) {
    kinds.insert(c.error.kind);
    EXPECT_EQ(c.error.variant_name(), c.name);
    EXPECT_EQ(c.error.message(), c.message) << c.name;
  }
  EXPECT_EQ(kinds.size(), std::size(cases));  // one case per variant
  // The number of rows in QM_FILESYSTEM_PLAN_ERROR_KINDS, kept by hand: a new row there needs a
  // case above and a new number here.
  EXPECT_EQ(kinds.size(), 16u);
}

TEST_F(PlanBuilderTest, MergesTargetsOnOneObject) {
  // The pinned and the evaluated path are separate arguments, which lets the test give one object
  // the accesses of several rules.
  struct Step {
    const char* pin;
    const char* evaluated;
    TargetFlags flags;
    FilesystemAccess expected;
  };
  // Each step pins the same directory, the second in another letter case. The evaluated paths
  // yield Write, Read, Write, Deny, Write, and the entry keeps the strictest so far: Write, Read,
  // Read, Deny, Deny. A later Write must not loosen it.
  const Step steps[] = {
      {"C:\\w\\ro", "C:\\w\\sub", {.rule_root = true}, FilesystemAccess::Write},
      {"c:\\W\\RO", "C:\\w\\ro", {.read_only_subpath = true}, FilesystemAccess::Read},
      {"C:\\w\\ro", "C:\\w\\sub", {}, FilesystemAccess::Read},
      {"C:\\w\\ro", "C:\\w\\no", {.deny_glob_match = true}, FilesystemAccess::Deny},
      {"C:\\w\\ro", "C:\\w\\sub", {}, FilesystemAccess::Deny},
  };
  FilesystemPlanBuilder plan = builder();
  for (const Step& step : steps) {
    ASSERT_TRUE(add_policy_target(plan, path(step.pin), path(step.evaluated), step.flags));
    ASSERT_EQ(plan.policy_targets.size(), 1u);
    EXPECT_EQ(plan.policy_targets.begin()->second.access, step.expected) << step.evaluated;
  }
  const PolicyTarget& target = plan.policy_targets.begin()->second;
  // The requested path is the evaluated path of the first step, not the path that was pinned, and
  // later steps do not replace it.
  EXPECT_EQ(target.requested_path, path("C:\\w\\sub"));
  // The flags come from steps one, two and four; the steps with empty flags clear nothing.
  EXPECT_EQ(target.flags,
            (TargetFlags{.rule_root = true, .read_only_subpath = true, .deny_glob_match = true}));
}

// Names NTFS keeps apart are two targets, each with its own handle, even
// where their Unicode lower case is one.
TEST_F(PlanBuilderTest, NamesThatLowerAlikeAreTwoTargets) {
  FilesystemPlanBuilder plan = builder();
  // In Unicode, U+0130 lowers to i followed by U+0307, and the Kelvin sign U+212A lowers to k.
  // Keys made by that lowering would fold these four names into two entries and lose two of the
  // handles.
  for (const char* name :
       {"C:\\w\\no\\\u0130", "C:\\w\\no\\i\u0307", "C:\\w\\no\\\u212a", "C:\\w\\no\\k"}) {
    ASSERT_TRUE(win32::create_directory_all(path(name).to_utf16()));
    ASSERT_TRUE(add_policy_target(plan, path(name), path(name), {.deny_glob_match = true}));
  }
  EXPECT_EQ(plan.policy_targets.size(), 4u);
}

TEST_F(PlanBuilderTest, RefusesInconsistentTargets) {
  {
    // C:\r exists and is readable, so the refusal can come only from the request check, which
    // add_policy_target makes before it evaluates the path.
    refuse_ = true;
    FilesystemPlanBuilder plan = builder();
    auto added = add_policy_target(plan, path("C:\\r"), path("C:\\r"), {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, Kind::BackendContract);
    EXPECT_EQ(added.error().message(),
              "prepared backend request belongs to a different backend instance");
    // The builders made further down read the same member and would otherwise be refused as well.
    refuse_ = false;
  }
  struct Case {
    const char* path;
    TargetFlags flags;
    Kind expected;
  };
  // The workspace rule makes C:\w\sub writable, which contradicts either flag. Adding the target
  // still succeeds; the contradiction is reported by check_policy_targets, once a plan's entries
  // have been merged.
  const Case cases[] = {
      {"C:\\w\\sub", {.read_only_subpath = true}, Kind::ReadOnlyPolicyMismatch},
      {"C:\\w\\sub", {.protected_name = true}, Kind::ProtectedPathWritable},
  };
  for (const Case& c : cases) {
    FilesystemPlanBuilder plan = builder();
    ASSERT_TRUE(add_policy_target(plan, path(c.path), path(c.path), c.flags));
    auto checked = check_policy_targets(plan);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, c.expected);
    EXPECT_EQ(checked.error().path, path("\\\\?\\C:\\w\\sub"));
  }
  // A missing object cannot be pinned.
  FilesystemPlanBuilder plan = builder();
  // The workspace rule covers this path, so evaluation has no ground to refuse it. The failure
  // arises in pinning and is reported as InvalidPath, not RequiredPathMissing.
  auto missing = add_policy_target(plan, path("C:\\w\\gone"), path("C:\\w\\gone"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::InvalidPath);
  // A protected name that the policy leaves writable.
  const policy::ComposedSandbox open =
      compose(launch_policy(false),
              policy::PolicyCeiling{.policy = policy_of(policy::FilesystemMode::Unrestricted)});
  const policy::SandboxPathContext open_context = context_for(open);
  // Refers to the two locals above, which must stay declared before it.
  FilesystemPlanBuilder unprotected(
      open, open_context, []() -> Result<void, policy::BackendPreflightError> { return {}; });
  unprotected.readable_base_present = true;
  // The name is searched for although this policy does not protect it. Collection finds the
  // existing C:\w\.git, evaluates it as writable and must fail rather than plan a protected target
  // that can be written.
  unprotected.protected_names.emplace(policy::native_path_key(path(".git")), path(".git"));
  ASSERT_TRUE(add_policy_target(unprotected, path("C:\\w"), path("C:\\w"), {.rule_root = true}));
  auto writable = collect_enforcement_targets(std::move(unprotected));
  ASSERT_FALSE(writable);
  // The whole expected message goes through on_test_machine, so that the path inside it is mapped
  // the same way as the one the planner used.
  EXPECT_EQ(writable.error().message(),
            win32::standin::on_test_machine(
                "protected path \"C:\\\\w\\\\.git\" remained writable after effective policy "
                "composition"));
  // Without a readable base nothing is collected.
  auto collected = collect_enforcement_targets(builder());
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(),
            "Windows elevated filesystem enforcement requires a readable root or platform-minimal "
            "scope");
}

TEST_F(PlanBuilderTest, AnchorsMissingTargetsWithinTheirBoundary) {
  struct Case {
    const char* path;
    MissingTargetKind kind;
    std::optional<const char*> boundary;
    // The anchor's final path; empty for none; nullptr for the refusal.
    const char* anchor;
  };
  const Case cases[] = {
      {"C:\\w\\sub\\a\\b", MissingTargetKind::ReadOnlySubpath, "C:\\w", "\\\\?\\C:\\w\\sub"},
      {"C:\\w\\sub", MissingTargetKind::ReadOnlySubpath, "C:\\w", "\\\\?\\C:\\w\\sub"},
      {"C:\\gone\\a", MissingTargetKind::ReadOnlySubpath, "C:\\gone", nullptr},
      {"C:\\gone\\a", MissingTargetKind::ProtectedPath, std::nullopt, "\\\\?\\C:\\"},
      {"C:\\gone\\a", MissingTargetKind::MissingRoot, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    FilesystemPlanBuilder plan = builder();
    std::optional<NativeString> boundary;
    if (c.boundary) boundary = path(*c.boundary);
    auto added = add_missing_target(plan, path(c.path), c.kind, boundary);
    // A refusal must end the case here, because the code below takes the first entry of the map,
    // which would be empty.
    if (c.anchor == nullptr) {
      ASSERT_FALSE(added) << c.path;
      EXPECT_EQ(added.error().message(),
                win32::standin::on_test_machine(
                    "missing protected or read-only target \"C:\\\\gone\\\\a\" has no "
                    "validated existing ancestor"));
      continue;
    }
    ASSERT_TRUE(added) << c.path << ": " << added.error().message();
    const MissingTarget& target = plan.missing_targets.begin()->second;
    EXPECT_EQ(target.anchor ? target.anchor->final_path : NativeString(), path(c.anchor)) << c.path;
  }
  // The same path under two kinds keeps both; twice under one kind keeps the first.
  FilesystemPlanBuilder plan = builder();
  ASSERT_TRUE(add_missing_target(plan, path("C:\\w\\x"), MissingTargetKind::ReadOnlySubpath,
                                 path("C:\\w")));
  ASSERT_TRUE(
      add_missing_target(plan, path("C:\\w\\x"), MissingTargetKind::ProtectedPath, path("C:\\w")));
  // Differs from the call before only in letter case, so it has the same key and must add no third
  // entry.
  ASSERT_TRUE(
      add_missing_target(plan, path("c:\\W\\X"), MissingTargetKind::ProtectedPath, path("C:\\w")));
  ASSERT_EQ(plan.missing_targets.size(), 2u);
  // The map is ordered by kind before path, so this is the entry with the higher kind.
  EXPECT_EQ(plan.missing_targets.rbegin()->second.path, path("C:\\w\\x"));
}

// Where the policy protects a name in a spelling that NTFS keeps apart from
// the protected one (the Kelvin sign for k), that is another object: a
// target of its own, beside the missing protected one.
TEST_F(PlanBuilderTest, AProtectedNameSpelledAsAnotherObjectIsATarget) {
  const policy::ComposedSandbox sandbox =
      compose(launch_policy(true, "k"),
              policy::PolicyCeiling{.policy = policy_of(policy::FilesystemMode::Unrestricted)});
  const policy::SandboxPathContext context = context_for(sandbox);
  FilesystemPlanBuilder plan(sandbox, context,
                             []() -> Result<void, policy::BackendPreflightError> { return {}; });
  plan.readable_base_present = true;
  // Only `k` is searched for, so the existing C:\w\.git plays no part in the expectations below.
  plan.protected_names.emplace(policy::native_path_key(path("k")), path("k"));
  // Only the Kelvin spelling is created. The policy matches it as the protected k, while on disk
  // an object named k is still missing, so both a target and a missing entry are expected.
  ASSERT_TRUE(win32::create_directory_all(path("C:\\w\\\u212a").to_utf16()));
  for (const char* root : {"C:\\w", "C:\\r"}) {
    ASSERT_TRUE(add_policy_target(plan, path(root), path(root), {.rule_root = true}));
  }
  auto collected = collect_enforcement_targets(std::move(plan));
  ASSERT_TRUE(collected) << collected.error().message();
  const auto kelvin =
      std::ranges::find(collected->targets, path("\\\\?\\C:\\w\\\u212a"),
                        [](const EnforcementTarget& target) { return target.pinned.final_path; });
  // Fatal, because the lines below dereference the iterator.
  ASSERT_NE(kelvin, collected->targets.end());
  EXPECT_EQ(kelvin->kind, TargetKind::ReadOnlyInsideWriteRoot);
  EXPECT_TRUE(kelvin->flags.protected_name);
  ASSERT_EQ(collected->missing.size(), 1u);
  EXPECT_EQ(collected->missing[0].path, path("\\\\?\\C:\\w\\k"));
}

TEST_F(PlanBuilderTest, CollectsClassifiedTargets) {
  FilesystemPlanBuilder plan = builder();
  plan.readable_base_present = true;
  plan.protected_names.emplace(policy::native_path_key(path(".hg")), path(".hg"));
  // The roots are added out of key order on purpose; the expected rows are sorted. All four carry
  // the same flag, so their differing kinds must come from access and position.
  for (const char* root : {"C:\\w", "C:\\r", "C:\\w\\ro", "C:\\w\\no"}) {
    ASSERT_TRUE(add_policy_target(plan, path(root), path(root), {.rule_root = true}));
  }
  auto collected = collect_enforcement_targets(std::move(plan));
  ASSERT_TRUE(collected) << collected.error().message();
  struct Row {
    const char* final_path;
    TargetKind kind;
    bool protected_name;
  };
  // In key order, with `.git` before no and ro because the dot sorts before letters. C:\r and
  // C:\w\ro are both readable, but ro lies below a write root and so is classified as read-only
  // inside it.
  const Row expected[] = {
      {"\\\\?\\C:\\r", TargetKind::ReadRoot, false},
      {"\\\\?\\C:\\w", TargetKind::WriteRoot, false},
      {"\\\\?\\C:\\w\\.git", TargetKind::ReadOnlyInsideWriteRoot, true},
      {"\\\\?\\C:\\w\\no", TargetKind::DenyRoot, false},
      {"\\\\?\\C:\\w\\ro", TargetKind::ReadOnlyInsideWriteRoot, false},
  };
  // Fatal, because the loop indexes the targets by the number of expected rows.
  ASSERT_EQ(collected->targets.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const EnforcementTarget& target = collected->targets[i];
    EXPECT_EQ(target.pinned.final_path, path(expected[i].final_path));
    EXPECT_EQ(target.kind, expected[i].kind) << expected[i].final_path;
    EXPECT_EQ(target.flags.protected_name, expected[i].protected_name) << expected[i].final_path;
  }
  // C:\r is the only ReadRoot in this plan.
  EXPECT_EQ(collected->base_path, path("\\\\?\\C:\\r"));
  // This is `.hg`: it does not exist, so its anchor is the nearest existing ancestor, the
  // workspace itself.
  ASSERT_EQ(collected->missing.size(), 1u);
  EXPECT_EQ(collected->missing[0].kind, MissingTargetKind::ProtectedPath);
  ASSERT_TRUE(collected->missing[0].anchor);
  EXPECT_EQ(collected->missing[0].anchor->final_path, path("\\\\?\\C:\\w"));
  // Recomputed from the plan's own lists, which shows that the stored digest covers the final
  // targets and missing entries, including the protected names that collection added.
  EXPECT_EQ(collected->profile_sha256,
            compute_filesystem_profile_sha256(collected->targets, collected->missing));
}

// A protected name nested anywhere below a write root is read-only there too,
// so it is enforced as a target of its own: the shallowest occurrence on each
// branch, whatever its letter case.
TEST_F(PlanBuilderTest, FindsNestedProtectedNames) {
  for (const char16_t* dir : {u"C:\\w\\sub\\deep\\.GIT\\inner\\.git", u"C:\\r\\.git"}) {
    ASSERT_TRUE(win32::create_directory_all(win32::standin::on_test_machine(dir)));
  }
  // A plain file, to show that a protected name counts whether it is a file or a directory.
  ASSERT_TRUE(win32::CreateFileW(win32::standin::on_test_machine(u"C:\\w\\sub\\.git"),
                                 GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  // `.GIT` matches despite its case and is reported as spelled on disk. The `.git` under its inner
  // directory is not listed, because a match ends the search on that branch. C:\r\.git is absent
  // because the helper adds only C:\w as a root.
  EXPECT_EQ(protected_targets_below_workspace(),
            (std::vector<NativeString>{path("\\\\?\\C:\\w\\.git"), path("\\\\?\\C:\\w\\sub\\.git"),
                                       path("\\\\?\\C:\\w\\sub\\deep\\.GIT")}));
}

// The search never goes through a link: C:\r\.git reached as C:\w\link\.git
// is no target.
TEST_F(PlanBuilderTest, TheNestedSearchFollowsNoLink) {
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine makes no directory symbolic links (CreateSymbolicLinkW is not "
                    "implemented there)";
  }
  // Gives the link's target a protected name, so a search that followed the link would report one
  // entry too many.
  ASSERT_TRUE(win32::create_directory_all(path("C:\\r\\.git").to_utf16()));
  // The standard library knows nothing of the test machine's paths, so both are turned into host
  // paths first.
  std::filesystem::create_directory_symlink(win32::standin::host_path(machine_, "C:\\r"),
                                            win32::standin::host_path(machine_, "C:\\w\\link"));
  EXPECT_EQ(protected_targets_below_workspace(),
            (std::vector<NativeString>{path("\\\\?\\C:\\w\\.git")}));
}

// With a deny glob and a scan depth, occurrences deeper than the depth are
// not looked for (the depth counts the levels below the write root).
TEST_F(PlanBuilderTest, NestedSearchKeepsToTheScanDepth) {
  ASSERT_TRUE(win32::create_directory_all(path("C:\\w\\sub\\.git").to_utf16()));
  ASSERT_TRUE(win32::create_directory_all(path("C:\\w\\sub\\deep\\.git").to_utf16()));
  const struct {
    std::size_t depth;
    // With C:\w\.git from SetUp there is one occurrence on each of the levels 1, 2 and 3 below the
    // write root, so the expected count equals the depth.
    std::size_t protected_targets;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}};
  for (const auto& c : cases) {
    // The depth belongs to deny-glob scanning, so the policy needs such a rule for the bound to
    // apply. No .pem file exists here, so the glob adds no targets.
    policy::SandboxPolicy bounded =
        with_rule(launch_policy(), deny_glob("**\\*.pem", policy::GlobAnchor::Workspace));
    bounded.filesystem =
        policy::FilesystemPolicy::set_glob_scan_max_depth(std::move(bounded.filesystem), c.depth)
            .value();
    // The depth is part of the policy, so each case composes its own sandbox and context.
    const policy::ComposedSandbox sandbox = compose(
        bounded, policy::PolicyCeiling{.policy = policy_of(policy::FilesystemMode::Unrestricted)});
    const policy::SandboxPathContext context = context_for(sandbox);
    FilesystemPlanBuilder plan(sandbox, context,
                               []() -> Result<void, policy::BackendPreflightError> { return {}; });
    plan.readable_base_present = true;
    plan.protected_names.emplace(policy::native_path_key(path(".git")), path(".git"));
    ASSERT_TRUE(add_policy_target(plan, path("C:\\w"), path("C:\\w"), {.rule_root = true}));
    auto collected = collect_enforcement_targets(std::move(plan));
    ASSERT_TRUE(collected) << collected.error().message();
    EXPECT_EQ(std::ranges::count_if(
                  collected->targets,
                  [](const EnforcementTarget& target) { return target.flags.protected_name; }),
              static_cast<std::ptrdiff_t>(c.protected_targets))
        << "depth " << c.depth;
  }
}

}  // namespace
}  // namespace quillmere::windows::filesystem
