/*
 * Checks how a requested policy and its ceiling turn into a summary of filesystem features, and
 * then, together with a command, into the set of backend capabilities a launch needs. The first
 * tests compile two filesystem policies and compare the summary itself. The later ones compose a
 * sandbox with the helpers of composition_testing, pair it with a command and compare the
 * resulting set. Several expectations build on kMinimal, the set for a default command with both
 * sides open, so a change to a command's defaults shifts them together.
 */
#include "policy/capability_requirements.h"

#include <gtest/gtest.h>

#include "policy/composition_testing.h"

namespace quillmere::policy {
namespace {

// Unwraps the compile result directly, so callers pass only policies that compile.
CompiledFilesystemPolicy compiled_filesystem(const FilesystemPolicy& policy) {
  return CompiledFilesystemPolicy::compile(policy).value();
}

// Sets the mode alone and leaves the other fields at their defaults, which is why a pair of these
// can be expected to raise no feature flag.
CompiledFilesystemPolicy of_mode(FilesystemMode mode) {
  return compiled_filesystem(FilesystemPolicy{.mode = mode});
}

using composition_testing::selector_rule;

TEST(FilesystemScopeSummary, EffectiveModeIsUnrestrictedOrExternalOnlyWhenBothSidesAre) {
  using M = FilesystemMode;
  // The mixed rows show that a mode survives only by agreement: External under Unrestricted gives
  // Restricted, not External, and swapping the sides changes nothing.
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
    EXPECT_EQ(filesystem_scope_capabilities(of_mode(c.requested), of_mode(c.ceiling)).mode,
              c.effective)
        << name_of(c.requested) << " " << name_of(c.ceiling);
  // Compares the whole summary rather than the mode, so it also proves that an unrestricted pair
  // without rules raises no flag.
  EXPECT_EQ(filesystem_scope_capabilities(of_mode(M::Unrestricted), of_mode(M::Unrestricted)),
            FilesystemScopeSummary{.mode = M::Unrestricted});
}

TEST(FilesystemScopeSummary, FlagsComeFromTheRulesOfEitherSide) {
  // Requested: a writable absolute root with a read-only tmpdir subpath, and a
  // workspace deny glob; protected paths left at none.
  FilesystemPolicy requested{};
  auto write =
      selector_rule(PathSelector::absolute(NativeString("C:\\w")), FilesystemAccess::Write);
  // The subpath has to be attached before the rule is moved into the policy. It alone accounts for
  // tmpdir_scopes and read_only_subpaths below, as no rule targets the tmpdir directly: a selector
  // counts even when it is only a subpath of another scope.
  write = FilesystemRule::add_read_only_subpath(std::move(write),
                                                PathSelector::of(PathSelectorKind::Tmpdir))
              .value();
  requested = FilesystemPolicy::add_rule(std::move(requested), std::move(write)).value();
  // The workspace anchor is what raises workspace_scopes, since no selector here names the
  // workspace. No scan depth is given, yet glob_scan_depth is expected along with globs.
  auto glob = FilesystemGlobRule::parse(NativeString("**\\*.pem"), GlobAnchor::Workspace).value();
  requested = FilesystemPolicy::add_rule(
                  std::move(requested),
                  FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(glob)),
                                       FilesystemAccess::Deny)
                      .value())
                  .value();
  // Ceiling: a minimal-paths read rule and the default protected `.git`.
  auto ceiling = FilesystemPolicy::default_protected_paths();
  ceiling = FilesystemPolicy::add_rule(
                std::move(ceiling),
                selector_rule(PathSelector::of(PathSelectorKind::Minimal), FilesystemAccess::Read))
                .value();

  // The two flags left out, root_scopes and conventional_temporary_scopes, default to false, so
  // the equality also proves they stay clear. A tmpdir selector therefore does not count as a
  // conventional temporary scope.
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
  EXPECT_EQ(
      filesystem_scope_capabilities(compiled_filesystem(requested), compiled_filesystem(ceiling)),
      expected);

  // Rules alone on the ceiling side count the same; an empty restricted pair has no flag.
  auto only_ceiling = filesystem_scope_capabilities(compiled_filesystem(FilesystemPolicy{}),
                                                    compiled_filesystem(requested));
  EXPECT_TRUE(only_ceiling.scopes && only_ceiling.globs && only_ceiling.tmpdir_scopes);
  // The policy now on the ceiling side carries no protected paths and neither does the default
  // one, so the flag seen above came from the earlier ceiling alone.
  EXPECT_FALSE(only_ceiling.protected_paths);
  EXPECT_EQ(filesystem_scope_capabilities(compiled_filesystem(FilesystemPolicy{}),
                                          compiled_filesystem(FilesystemPolicy{})),
            FilesystemScopeSummary{});
}

// --- required_capabilities ---

using C = BackendCapability;

// Keeps the defaults of CommandSpec: stdin Null, stdout and stderr Pipe, the backend's timeout, no
// working directory. Those defaults explain StdioNull, StdioPipe and TimeoutBackendDefault in
// kMinimal.
CommandSpec plain_command() {
  return CommandSpec(CommandSpec::new_program(NativeString("cmd.exe")).value());
}

// Both sides unrestricted, network disabled, no roots, environment All.
SandboxPolicy open_policy() { return composition_testing::policy_of(FilesystemMode::Unrestricted); }

// Takes the set by value, so passing kMinimal extends a copy and leaves the shared constant
// unchanged for the other tests.
CapabilitySet with(CapabilitySet set, std::initializer_list<BackendCapability> more) {
  for (BackendCapability c : more) set.insert(c);
  return set;
}

// WorkingDirectory belongs here although plain_command sets no directory. EnvironmentAll comes
// from the sandbox, not from the command, whose own base is Core.
const CapabilitySet kMinimal{
    C::CommandExecution,      C::WorkingDirectory,       C::StdioNull,       C::StdioPipe,
    C::TimeoutBackendDefault, C::FilesystemUnrestricted, C::NetworkDisabled, C::EnvironmentAll};

// Allows every environment variable and sets no workspace roots, so that any scope capability in a
// result has to come from the other inputs of the test.
PolicyCeiling open_ceiling() {
  return PolicyCeiling{.policy = open_policy(), .environment = EnvironmentSpec::all()};
}

TEST(RequiredCapabilities, MinimalLaunchIgnoresTheCommandsOwnEnvironment) {
  CommandSpec command = plain_command();
  // Guards the premise of the test. The command's base must differ from the sandbox's All, or the
  // comparison below could not tell which of the two was used.
  ASSERT_EQ(command.environment().base(), EnvironmentBase::Core);
  auto sandbox = composition_testing::compose(open_policy(), open_ceiling());
  EXPECT_EQ(required_capabilities(command, sandbox), kMinimal);
  EXPECT_EQ(kMinimal.size(), 8u);  // stdout and stderr both piped: one StdioPipe
}

TEST(RequiredCapabilities, CommandStreamsAndTimeout) {
  auto sandbox = composition_testing::compose(open_policy(), open_ceiling());
  CommandSpec command = plain_command();
  // Gives each stream a different mode, with stdout left at Pipe, so all three stdio capabilities
  // must appear at once.
  command.stdin_mode = StdioMode::Inherit;
  command.stderr_mode = StdioMode::Null;
  command.timeout = TimeoutPolicy::limit(TimeoutDuration::from_millis(500));
  // Exact equality also shows that TimeoutLimit takes the place of TimeoutBackendDefault instead
  // of joining it. The length of the limit, 500 ms here, does not show in the set.
  EXPECT_EQ(required_capabilities(command, sandbox),
            (CapabilitySet{C::CommandExecution, C::WorkingDirectory, C::StdioInherit, C::StdioNull,
                           C::StdioPipe, C::TimeoutLimit, C::FilesystemUnrestricted,
                           C::NetworkDisabled, C::EnvironmentAll}));
  command.timeout = TimeoutPolicy::disabled();
  EXPECT_TRUE(required_capabilities(command, sandbox).contains(C::TimeoutDisabled));
}

TEST(RequiredCapabilities, FilesystemScopesCountOnlyForARestrictedComposition) {
  using composition_testing::paths;
  // A single absolute read rule requires three scope capabilities besides FilesystemRestricted:
  // the general one, the absolute one and the one for missing paths.
  const SandboxPolicy restricted = composition_testing::with_rule(
      SandboxPolicy{},
      composition_testing::selector_rule(PathSelector::absolute(NativeString("C:\\data")),
                                         FilesystemAccess::Read));
  const auto all = EnvironmentSpec::all();
  // Used as a ceiling without rules. It makes the composition Restricted and requires
  // FilesystemProtectedPaths but not FilesystemScopes, so protected paths are not counted as a
  // scope.
  SandboxPolicy protected_only;
  protected_only.filesystem = FilesystemPolicy::default_protected_paths();
  struct Case {
    const char* name;
    SandboxPolicy requested, ceiling;
    // Requested workspace roots, or nullopt for none. Given roots require the workspace scope
    // capabilities even when the effective mode is Unrestricted, as the second row shows.
    std::optional<std::vector<NativeString>> roots;
    CapabilitySet expected;
  } cases[] = {
      {"restricted under an unrestricted ceiling", restricted, open_policy(), std::nullopt,
       CapabilitySet{C::CommandExecution, C::WorkingDirectory, C::StdioNull, C::StdioPipe,
                     C::TimeoutBackendDefault, C::FilesystemRestricted, C::FilesystemScopes,
                     C::FilesystemAbsoluteScopes, C::FilesystemMissingPathBehavior,
                     C::NetworkDisabled, C::EnvironmentAll}},
      {"unrestricted with workspace roots", open_policy(), open_policy(), paths({"C:\\w"}),
       with(kMinimal, {C::FilesystemScopes, C::FilesystemWorkspaceScopes})},
      {"unrestricted under a ceiling with protected paths only", open_policy(), protected_only,
       std::nullopt,
       CapabilitySet{C::CommandExecution, C::WorkingDirectory, C::StdioNull, C::StdioPipe,
                     C::TimeoutBackendDefault, C::FilesystemRestricted, C::FilesystemProtectedPaths,
                     C::NetworkDisabled, C::EnvironmentAll}},
  };
  for (const auto& c : cases) {
    // The command and the environment are the same in each row, so the sets differ only through
    // the filesystem policies and the roots.
    auto sandbox = composition_testing::compose(
        c.requested, PolicyCeiling{.policy = c.ceiling, .environment = all}, c.roots);
    EXPECT_EQ(required_capabilities(plain_command(), sandbox), c.expected) << c.name;
  }
  // Ceiling roots alone count as well.
  auto ceiling_roots = composition_testing::compose(
      open_policy(),
      PolicyCeiling{.policy = open_policy(), .workspace_roots = paths({}), .environment = all});
  // The ceiling's root list is present but names no path, so it is the presence of a list that
  // counts, not its content.
  EXPECT_EQ(required_capabilities(plain_command(), ceiling_roots),
            with(kMinimal, {C::FilesystemScopes, C::FilesystemWorkspaceScopes}));
}

TEST(RequiredCapabilities, NetworkAndEnvironment) {
  const auto all = EnvironmentSpec::all();
  SandboxPolicy piped = open_policy();
  auto pipe = validate_named_pipe_name(NativeString("\\\\.\\pipe\\svc")).value();
  piped.network =
      NetworkPolicy::add_local_ipc_endpoints(std::move(piped.network), pipe, NetworkAccess::Deny)
          .value();
  // The pipe rule must not have switched networking on. Otherwise the next check would not show
  // that named pipe rules are required even while the network is disabled, and for a Deny rule
  // too.
  ASSERT_EQ(piped.network.mode, NetworkMode::Disabled);
  auto disabled_pipe = composition_testing::compose(
      piped, PolicyCeiling{.policy = open_policy(), .environment = all});
  EXPECT_EQ(required_capabilities(plain_command(), disabled_pipe),
            with(kMinimal, {C::NetworkWindowsNamedPipeRules}));

  SandboxPolicy enabled = open_policy();
  enabled.network.mode = NetworkMode::Enabled;
  // No domain rule is added: the restricted domain mode is enough for NetworkDomainRules to be
  // required.
  enabled.network.domain_mode = DomainMode::Restricted;
  auto restricted_net =
      composition_testing::compose(enabled, PolicyCeiling{.policy = enabled, .environment = all});
  CapabilitySet network = required_capabilities(plain_command(), restricted_net);
  // Tests membership rather than equality, so this part says nothing about further capabilities in
  // the set.
  for (C c : {C::NetworkEnabled, C::NetworkDomainRules, C::NetworkLocalAddressRestrictions,
              C::NetworkResolvedTargets, C::NetworkLocalIpcIsolation})
    EXPECT_TRUE(network.contains(c)) << name_of(c);
  EXPECT_FALSE(network.contains(C::NetworkDisabled));
  // The policy lists no local IPC endpoint, so isolation is required while support for endpoint
  // rules is not.
  EXPECT_FALSE(network.contains(C::NetworkLocalIpcRules));
  // The same flags under a disabled ceiling do not count.
  auto capped = composition_testing::compose(
      enabled, PolicyCeiling{.policy = open_policy(), .environment = all});
  EXPECT_EQ(required_capabilities(plain_command(), capped), kMinimal);

  // The first three rows show that the narrower base wins whichever side holds it: All with Core
  // gives Core, Core with None gives None. The last two show that a filter on the requested side,
  // or an override on the ceiling's side, is enough to require its capability.
  struct EnvCase {
    EnvironmentSpec requested, ceiling;
    CapabilitySet environment;
  } env_cases[] = {
      {EnvironmentSpec::all(), EnvironmentSpec::core(), {C::EnvironmentCore}},
      {EnvironmentSpec::none(), EnvironmentSpec::all(), {C::EnvironmentNone}},
      {EnvironmentSpec::core(), EnvironmentSpec::none(), {C::EnvironmentNone}},
      {EnvironmentSpec::add_filter(EnvironmentSpec::all(), "X*", EnvironmentFilterAction::Include)
           .value(),
       EnvironmentSpec::all(),
       {C::EnvironmentAll, C::EnvironmentFilters}},
      {EnvironmentSpec::all(),
       EnvironmentSpec::remove(EnvironmentSpec::all(), NativeString("X")).value(),
       {C::EnvironmentAll, C::EnvironmentOverrides}},
  };
  for (const auto& c : env_cases) {
    auto sandbox = composition_testing::compose(
        open_policy(), PolicyCeiling{.policy = open_policy(), .environment = c.ceiling},
        std::nullopt, c.requested);
    // This is kMinimal without EnvironmentAll, because the base capability changes from row to row
    // and is added from the row itself.
    CapabilitySet expected{C::CommandExecution, C::WorkingDirectory,      C::StdioNull,
                           C::StdioPipe,        C::TimeoutBackendDefault, C::FilesystemUnrestricted,
                           C::NetworkDisabled};
    for (C e : c.environment) expected.insert(e);
    EXPECT_EQ(required_capabilities(plain_command(), sandbox), expected);
  }
}

}  // namespace
}  // namespace quillmere::policy
