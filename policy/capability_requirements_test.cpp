#include "policy/capability_requirements.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

CompiledFilesystemPolicy compiled(const FilesystemPolicy& policy) {
  return CompiledFilesystemPolicy::compile(policy).value();
}

CompiledFilesystemPolicy of_mode(FilesystemMode mode) {
  return compiled(FilesystemPolicy{.mode = mode});
}

FilesystemRule selector_rule(PathSelector selector, FilesystemAccess access) {
  return FilesystemRule::make(FilesystemRuleTarget::from_selector(std::move(selector)), access).value();
}

TEST(FilesystemScopeSummary, EffectiveModeIsUnrestrictedOrExternalOnlyWhenBothSidesAre) {
  using M = FilesystemMode;
  struct Case {
    M requested, ceiling, effective;
  } cases[] = {
      {M::Restricted, M::Unrestricted, M::Restricted},
      {M::Unrestricted, M::Restricted, M::Restricted},
      {M::Unrestricted, M::Unrestricted, M::Unrestricted},
      {M::External, M::External, M::External},
      {M::External, M::Unrestricted, M::Restricted},
      {M::Unrestricted, M::External, M::Restricted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filesystem_scope_capabilities(of_mode(c.requested), of_mode(c.ceiling)).mode, c.effective)
        << name_of(c.requested) << " " << name_of(c.ceiling);
  EXPECT_EQ(filesystem_scope_capabilities(of_mode(M::Unrestricted), of_mode(M::Unrestricted)),
            FilesystemScopeSummary{.mode = M::Unrestricted});
}

TEST(FilesystemScopeSummary, FlagsComeFromTheRulesOfEitherSide) {
  // Requested: a writable absolute root with a read-only tmpdir subpath, and a
  // workspace deny glob; protected paths left at none.
  FilesystemPolicy requested{};
  auto write = selector_rule(PathSelector::absolute(NativeString("C:\\w")), FilesystemAccess::Write);
  write = FilesystemRule::add_read_only_subpath(std::move(write), PathSelector::of(PathSelectorKind::Tmpdir)).value();
  requested = FilesystemPolicy::add_rule(std::move(requested), std::move(write)).value();
  auto glob = FilesystemGlobRule::parse(NativeString("**\\*.pem"), GlobAnchor::Workspace).value();
  requested = FilesystemPolicy::add_rule(
                  std::move(requested),
                  FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(glob)), FilesystemAccess::Deny).value())
                  .value();
  // Ceiling: a minimal-paths read rule and the default protected `.git`.
  auto ceiling = FilesystemPolicy::default_protected_paths();
  ceiling = FilesystemPolicy::add_rule(std::move(ceiling),
                                       selector_rule(PathSelector::of(PathSelectorKind::Minimal), FilesystemAccess::Read))
                .value();

  FilesystemScopeSummary expected{
      .scopes = true,
      .absolute_scopes = true,
      .workspace_scopes = true,
      .minimal_scopes = true,
      .tmpdir_scopes = true,
      .globs = true,
      .glob_scan_depth = true,
      .read_only_subpaths = true,
      .missing_path_behavior = true,
      .protected_paths = true,
      .mode = FilesystemMode::Restricted,
  };
  EXPECT_EQ(filesystem_scope_capabilities(compiled(requested), compiled(ceiling)), expected);

  // Rules alone on the ceiling side count the same; an empty restricted pair has no flag.
  auto only_ceiling = filesystem_scope_capabilities(compiled(FilesystemPolicy{}), compiled(requested));
  EXPECT_TRUE(only_ceiling.scopes && only_ceiling.globs && only_ceiling.tmpdir_scopes);
  EXPECT_FALSE(only_ceiling.protected_paths);
  EXPECT_EQ(filesystem_scope_capabilities(compiled(FilesystemPolicy{}), compiled(FilesystemPolicy{})),
            FilesystemScopeSummary{});
}

}  // namespace
}  // namespace quillmere::policy
