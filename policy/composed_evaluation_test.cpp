/*
 * Checks that a composed sandbox answers with the stricter of its two sides, for paths, hosts,
 * addresses, network shape, glob depth and environment. The first tests run stricter_of over full
 * decision tables; the later ones compose a requested policy with a ceiling and ask the sandbox
 * itself. Path questions need a context made by backend_path_context from the same sandbox, so
 * those tests build the two together. Small helpers build policies and environments, and most
 * tests loop over a table of cases whose name or path is printed on failure. The last test shares
 * one sandbox between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "policy/backend_preparation.h"
#include "policy/composed_sandbox.h"
#include "policy/composition_testing.h"

namespace quillmere::policy {
namespace {

using namespace composition_testing;
using FM = FilesystemMode;
using NM = NetworkMode;
using FD = FilesystemDecision;
using ND = NetworkDecision;

// Gives a context with a single workspace root, the place that the rules of workspace_policy are
// resolved against.
EffectivePathContext runtime_with_workspace(const char* root) {
  return EffectivePathContext::add_workspace_root(EffectivePathContext::make(), NativeString(root))
      .value();
}

// The rule names no directory of its own; with the root C:\w it covers C:\w\a.txt but not
// C:\elsewhere.
SandboxPolicy workspace_policy(FilesystemAccess access) {
  return with_rule(SandboxPolicy{}, selector_rule(current_relative_path(), access));
}

TEST(StricterOf, FilesystemDecisions) {
  // Rows: requested; columns: ceiling Read, Write, Deny, External.
  const FD all[] = {FD::Read, FD::Write, FD::Deny, FD::External};
  // The table is symmetric and holds External only in its last cell. Its rows and columns follow
  // the order of the array above, so the two must change together.
  const FD expected[4][4] = {
      {FD::Read, FD::Read, FD::Deny, FD::Deny},
      {FD::Read, FD::Write, FD::Deny, FD::Deny},
      {FD::Deny, FD::Deny, FD::Deny, FD::Deny},
      {FD::Deny, FD::Deny, FD::Deny, FD::External},
  };
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(stricter_of(all[r], all[c]), expected[r][c])
          << name_of(all[r]) << " x " << name_of(all[c]);
}

TEST(StricterOf, NetworkAndAddressDecisions) {
  const ND all[] = {ND::Allow, ND::Deny, ND::External};
  // Same order as the array above: Allow survives only in the first cell and External only in the
  // last.
  const ND expected[3][3] = {
      {ND::Allow, ND::Deny, ND::Deny},
      {ND::Deny, ND::Deny, ND::Deny},
      {ND::Deny, ND::Deny, ND::External},
  };
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(stricter_of(all[r], all[c]), expected[r][c]) << r << " x " << c;

  // Both connects use one IP address and differ only in the port, so the result shows which side's
  // address was returned.
  const auto ip = parse_ip_address("11.1.2.3").value();
  const auto requested = AddressDecision::connect(SocketAddress::v4(ip, 443));
  const auto ceiling = AddressDecision::connect(SocketAddress::v4(ip, 8443));
  const AddressDecision addresses[] = {requested, AddressDecision::deny(),
                                       AddressDecision::external()};
  const AddressDecision address_expected[3][3] = {
      {requested, AddressDecision::deny(), AddressDecision::deny()},
      {AddressDecision::deny(), AddressDecision::deny(), AddressDecision::deny()},
      {AddressDecision::deny(), AddressDecision::deny(), AddressDecision::external()},
  };
  // Only the Connect with Connect cell swaps in the ceiling's 8443 address. With the same address
  // on both sides, a function returning the ceiling's decision would pass unnoticed.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(stricter_of(addresses[r], r == 0 && c == 0 ? ceiling : addresses[c]),
                address_expected[r][c])
          << r << " x " << c;
}

TEST(EvaluatePath, KeepsTheStricterSide) {
  using A = FilesystemAccess;
  // The first two cases mirror each other, so the weaker access must win from either side. For
  // C:\elsewhere both sides allow writing, but only under the workspace root, so the answer is
  // Deny. Unrestricted gives Write and thus leaves the other side's answer standing, also for a
  // network share.
  struct Case {
    SandboxPolicy requested, ceiling;
    const char* path;
    FD expected;
  } cases[] = {
      {workspace_policy(A::Write), workspace_policy(A::Read), "C:\\w\\a.txt", FD::Read},
      {workspace_policy(A::Read), workspace_policy(A::Write), "C:\\w\\a.txt", FD::Read},
      {workspace_policy(A::Write), workspace_policy(A::Write), "C:\\w\\a.txt", FD::Write},
      {workspace_policy(A::Write), workspace_policy(A::Write), "C:\\elsewhere", FD::Deny},
      {workspace_policy(A::Deny), policy_of(FM::Unrestricted), "C:\\w\\a.txt", FD::Deny},
      {policy_of(FM::Unrestricted), workspace_policy(A::Deny), "C:\\w\\a.txt", FD::Deny},
      {policy_of(FM::Unrestricted), workspace_policy(A::Write), "C:\\w\\a.txt", FD::Write},
      {policy_of(FM::Unrestricted), policy_of(FM::Unrestricted), "D:\\any", FD::Write},
      {policy_of(FM::Unrestricted), policy_of(FM::Unrestricted), "\\\\server\\share\\x", FD::Write},
  };
  for (const auto& c : cases) {
    // Each case composes its own sandbox, and the context is made from that one, since a context
    // from an earlier round would fail the token check.
    auto sandbox = compose(c.requested, PolicyCeiling{.policy = c.ceiling});
    auto context = backend_path_context(sandbox, runtime_with_workspace("C:\\w")).value();
    EXPECT_EQ(sandbox.evaluate_path(NativeString(c.path), context), c.expected) << c.path;
  }

  // The same owner token goes to the request and to its ceiling, so both External sides name one
  // owner.
  const InstanceToken owner = InstanceToken::make();
  auto external =
      compose_sandbox(CompositionRequest{.policy = policy_of(FM::External),
                                         .environment = EnvironmentSpec::all(),
                                         .ceiling = PolicyCeiling{.policy = policy_of(FM::External),
                                                                  .external_owner = owner},
                                         .external_owner = owner})
          .value();
  // No workspace root is needed here, because the External answer does not come from a workspace
  // rule.
  auto context = backend_path_context(external, EffectivePathContext::make()).value();
  EXPECT_EQ(external.evaluate_path(NativeString("C:\\x"), context), FD::External);
  EXPECT_EQ(external.evaluate_path(NativeString("\\\\server\\share\\y"), context), FD::External);
  // External only for paths the evaluation accepts: both sides are still asked.
  EXPECT_EQ(external.evaluate_path(NativeString("rel"), context).error(),
            CompositionError::policy_evaluation(
                PolicyDomain::Filesystem, PolicyError::expected_absolute(NativeString("rel"))));
}

TEST(EvaluatePath, FailsForAnotherSandboxOrAnUnacceptablePath) {
  const SandboxPolicy policy = workspace_policy(FilesystemAccess::Write);
  auto sandbox = compose(policy, PolicyCeiling{.policy = policy});
  // Composed from the very same inputs, yet the constructor makes a new token each time, so the
  // twin is a different sandbox.
  auto twin = compose(policy, PolicyCeiling{.policy = policy});
  auto twin_context = backend_path_context(twin, runtime_with_workspace("C:\\w")).value();
  // The path itself is fine and lies in the workspace; only the foreign context can cause the
  // failure.
  auto mismatch = sandbox.evaluate_path(NativeString("C:\\w\\a"), twin_context);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), CompositionError::path_context_mismatch());
  EXPECT_EQ(mismatch.error().display(),
            "effective path context belongs to a different composed sandbox");
  // The mismatch is found before the path is looked at.
  EXPECT_EQ(sandbox.evaluate_path(NativeString("relative"), twin_context).error(),
            CompositionError::path_context_mismatch());

  // From here on the context is the sandbox's own, so the errors below come from the path alone.
  auto context = backend_path_context(sandbox, runtime_with_workspace("C:\\w")).value();
  // The errors carry the path as it was given. The second path is absolute, so it is refused for
  // its parent step and not for being relative.
  struct Case {
    const char* path;
    PolicyError error;
  } cases[] = {
      {"relative", PolicyError::expected_absolute(NativeString("relative"))},
      {"C:\\w\\..\\x", PolicyError::parent_traversal(NativeString("C:\\w\\..\\x"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sandbox.evaluate_path(NativeString(c.path), context).error(),
              CompositionError::policy_evaluation(PolicyDomain::Filesystem, c.error))
        << c.path;
  // Unrestricted policies still refuse a path that is not acceptable.
  auto open =
      compose(policy_of(FM::Unrestricted), PolicyCeiling{.policy = policy_of(FM::Unrestricted)});
  // The context has no workspace root, which shows that the refusal comes from the form of the
  // path and not from a rule that failed to match.
  auto open_context = backend_path_context(open, EffectivePathContext::make()).value();
  EXPECT_EQ(open.evaluate_path(NativeString("rel"), open_context).error().kind,
            CompositionError::Kind::PolicyEvaluation);
}

// Adds the rules in the order given. Each step moves the network policy in and puts the returned
// one back, so later rules build on earlier ones.
SandboxPolicy network_of(DomainMode domain_mode,
                         std::initializer_list<std::pair<const char*, NetworkAccess>> rules,
                         NM mode = NM::Enabled) {
  SandboxPolicy policy;
  policy.network.mode = mode;
  policy.network.domain_mode = domain_mode;
  for (auto [pattern, access] : rules)
    policy.network =
        NetworkPolicy::add_domain_rule(std::move(policy.network), pattern, access).value();
  return policy;
}

TEST(EvaluateNetwork, HostsAndAddressesKeepTheStricterSide) {
  // Restricted refuses hosts without an Allow rule, while Enabled admits those without a Deny
  // rule. The three policies use this to make the sides disagree on chosen hosts.
  const auto allow_example =
      network_of(DomainMode::Restricted, {{"example.com", NetworkAccess::Allow}});
  const auto deny_example = network_of(DomainMode::Enabled, {{"example.com", NetworkAccess::Deny}});
  const auto open = network_of(DomainMode::Enabled, {});

  // The requested side allows example.com by rule and the ceiling denies it by rule, so the Deny
  // has to win.
  auto denied = compose(allow_example, PolicyCeiling{.policy = deny_example});
  EXPECT_EQ(denied.evaluate_network_host("example.com"), ND::Deny);
  auto allowed = compose(allow_example, PolicyCeiling{.policy = open});
  EXPECT_EQ(allowed.evaluate_network_host("example.com"), ND::Allow);
  // The open ceiling would admit other.com; the Deny comes from the requested side, which is
  // Restricted and does not list it.
  EXPECT_EQ(allowed.evaluate_network_host("other.com"), ND::Deny);

  // The empty label between the dots makes the host unparsable, so the failure arises in the
  // shared parse, before either side is asked.
  auto invalid = allowed.evaluate_network_host("a..b");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, CompositionError::Kind::PolicyEvaluation);
  EXPECT_EQ(invalid.error().boundary, PolicyDomain::Network);

  const auto ip = parse_ip_address("11.1.2.3").value();
  // The address asked about below is one of the target's own resolved addresses, so the host rules
  // decide the outcome.
  const ResolvedTarget target{"example.com", {SocketAddress::v4(ip, 443)}};
  EXPECT_EQ(allowed.evaluate_network_address(target, target.addresses[0]),
            AddressDecision::connect(target.addresses[0]));
  EXPECT_EQ(denied.evaluate_network_address(target, target.addresses[0]), AddressDecision::deny());

  // The gateway's own copy answers alike, after the sandbox is gone.
  std::optional<ComposedNetworkPolicy> copy;
  {
    // The inner block ends the sandbox's life before the copy is asked, so a copy that still
    // pointed into the sandbox would be exposed.
    auto sandbox = compose(allow_example, PolicyCeiling{.policy = open});
    copy = sandbox.network();
  }
  EXPECT_EQ(copy->evaluate_network_host("example.com"), ND::Allow);
  EXPECT_EQ(copy->network_shape().mode, NM::Enabled);
}

TEST(NetworkShape, ModesAndFlags) {
  // Sets every field that the shape depends on to its open value instead of leaning on defaults,
  // so a case differs only by the change it makes.
  auto base = [] {
    SandboxPolicy policy;
    policy.network.mode = NM::Enabled;
    policy.network.domain_mode = DomainMode::Enabled;
    policy.network.unix_socket_mode = UnixSocketMode::Enabled;
    policy.network.local_network_access = LocalNetworkAccess::Allow;
    return policy;
  };
  // Starts from a fresh base each time, so a change made for one case cannot leak into the next.
  auto with = [&](auto change) {
    SandboxPolicy policy = base();
    change(policy.network);
    return policy;
  };
  auto unix_rule = [](UnixSocketMode mode, NetworkAccess access) {
    // Captures by value, because mode and access are parameters of the outer lambda and are gone
    // by the time the returned one runs.
    return [=](NetworkPolicy& network) {
      network.unix_socket_mode = mode;
      network = NetworkPolicy::add_unix_socket_rule(std::move(network), NativeString("C:\\sock\\s"),
                                                    access)
                    .value();
    };
  };
  auto named_pipe = [](NetworkPolicy& network) {
    auto pipe = validate_named_pipe_name(NativeString("\\\\.\\pipe\\svc")).value();
    // The pipe is allowed, not denied: the flag reports that a pipe rule exists, whatever its
    // access.
    network = NetworkPolicy::add_local_ipc_endpoints(std::move(network), pipe, NetworkAccess::Allow)
                  .value();
  };
  // Every flag is false here, since designated initialisers leave the members not named at their
  // defaults. The expected shapes below rely on the same thing.
  const NetworkShape none{.mode = NM::Enabled};
  // Each case names only the flags it expects, and the comparison covers all members, so an extra
  // flag fails as surely as a missing one. Cases with a Disabled ceiling show the early return:
  // the denied local access leaves no trace, while the named pipe is still reported.
  struct Case {
    const char* name;
    SandboxPolicy requested, ceiling;
    NetworkShape expected;
  } cases[] = {
      {"everything open", base(), base(), none},
      {"restricted domain mode on one side",
       base(),
       with([](NetworkPolicy& n) { n.domain_mode = DomainMode::Restricted; }),
       {.domain_rules = true, .resolved_targets = true, .mode = NM::Enabled}},
      {"a domain rule",
       with([](NetworkPolicy& n) {
         // The domain mode stays Enabled, so the single rule alone has to raise the domain flag,
         // and even a Deny rule does.
         n = NetworkPolicy::add_domain_rule(std::move(n), "x.com", NetworkAccess::Deny).value();
       }),
       base(),
       {.domain_rules = true, .resolved_targets = true, .mode = NM::Enabled}},
      {"local access denied",
       with([](NetworkPolicy& n) { n.local_network_access = LocalNetworkAccess::Deny; }),
       base(),
       {.local_address_restrictions = true, .resolved_targets = true, .mode = NM::Enabled}},
      {"restricted unix sockets with an allow",
       with(unix_rule(UnixSocketMode::Restricted, NetworkAccess::Allow)),
       base(),
       {.local_ipc_rules = true, .mode = NM::Enabled}},
      {"restricted with an allow, ceiling disabled",
       with(unix_rule(UnixSocketMode::Restricted, NetworkAccess::Allow)),
       with([](NetworkPolicy& n) { n.unix_socket_mode = UnixSocketMode::Disabled; }),
       {.local_ipc_isolation = true, .mode = NM::Enabled}},
      {"restricted without an allow is closed",
       with(unix_rule(UnixSocketMode::Restricted, NetworkAccess::Deny)),
       base(),
       {.local_ipc_isolation = true, .mode = NM::Enabled}},
      {"enabled with a deny rule",
       base(),
       with(unix_rule(UnixSocketMode::Enabled, NetworkAccess::Deny)),
       {.local_ipc_deny_rules = true, .mode = NM::Enabled}},
      {"named pipe in an enabled policy",
       with(named_pipe),
       base(),
       {.windows_named_pipe_rules = true, .mode = NM::Enabled}},
      {"ceiling disabled: only the pipe flag",
       with(named_pipe),
       policy_of(FM::Restricted, NM::Disabled),
       {.windows_named_pipe_rules = true, .mode = NM::Disabled}},
      {"enabled and disabled",
       with([](NetworkPolicy& n) { n.local_network_access = LocalNetworkAccess::Deny; }),
       policy_of(FM::Restricted, NM::Disabled),
       {.mode = NM::Disabled}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compose(c.requested, PolicyCeiling{.policy = c.ceiling}).network_shape(), c.expected)
        << c.name;

  const InstanceToken owner = InstanceToken::make();
  auto external =
      compose_sandbox(CompositionRequest{.policy = policy_of(FM::Restricted, NM::External),
                                         .environment = EnvironmentSpec::all(),
                                         .ceiling = PolicyCeiling{.policy = policy_of(
                                                                      FM::Restricted, NM::External),
                                                                  .external_owner = owner},
                                         .external_owner = owner})
          .value();
  // With both sides External the mode is kept, but the flags are not computed, so all of them stay
  // false.
  EXPECT_EQ(external.network_shape(), NetworkShape{.mode = NM::External});
}

TEST(GlobScanDepth, DeeperLimitOfTheSidesWithDenyGlobs) {
  // Makes a side that counts for the scan: it has a deny glob, with a depth limit only if one is
  // given.
  auto globbed = [](std::optional<std::size_t> depth) {
    SandboxPolicy policy =
        with_rule(SandboxPolicy{}, deny_glob("**\\*.pem", GlobAnchor::Workspace));
    if (depth)
      policy.filesystem =
          FilesystemPolicy::set_glob_scan_max_depth(std::move(policy.filesystem), *depth).value();
    return policy;
  };
  // Makes a side that may carry a limit but has no deny glob, so its limit must be ignored.
  auto plain = [](std::optional<std::size_t> depth) {
    SandboxPolicy policy =
        with_rule(SandboxPolicy{}, selector_rule(current_relative_path(), FilesystemAccess::Read));
    if (depth)
      policy.filesystem =
          FilesystemPolicy::set_glob_scan_max_depth(std::move(policy.filesystem), *depth).value();
    return policy;
  };
  using D = std::optional<std::size_t>;
  // With plain(9) against globbed(2) the answer is 2; taking the larger of all limits would
  // wrongly give 9. A missing limit on a globbing side beats any number on the other.
  struct Case {
    const char* name;
    SandboxPolicy requested, ceiling;
    D expected;
  } cases[] = {
      {"both sides, 3 and 5", globbed(3), globbed(5), 5},
      {"both sides, 5 and 3", globbed(5), globbed(3), 5},
      {"requested unbounded", globbed(std::nullopt), globbed(5), std::nullopt},
      {"ceiling unbounded", globbed(3), globbed(std::nullopt), std::nullopt},
      {"only the ceiling globs", plain(9), globbed(2), 2},
      {"a side without globs does not count, even unbounded", globbed(4), plain(std::nullopt), 4},
      {"no globs anywhere", plain(3), plain(5), std::nullopt},
  };
  for (const auto& c : cases) {
    auto sandbox = compose(c.requested, PolicyCeiling{.policy = c.ceiling});
    GlobScanPlan plan = sandbox.glob_scan_depth();
    EXPECT_EQ(plan.max_depth, c.expected) << c.name;
    // Compares addresses, not contents: the plan must refer to the sandbox's own policies, and a
    // plan holding references to copies would fail here.
    EXPECT_EQ(&plan.requested, &sandbox.filesystem().requested);
    EXPECT_EQ(&plan.ceiling, &sandbox.filesystem().ceiling);
  }
}

Environment launch_environment(
    EnvironmentBase base, std::initializer_list<std::pair<const char*, const char*>> variables) {
  // The base states how broadly the variables were gathered. It is set apart from them, so a test
  // can claim any base for the same variables.
  Environment input{{}, base};
  for (auto [name, value] : variables)
    input.variables.emplace(NativeString(name), NativeString(value));
  return input;
}

EnvironmentVariables variables(std::initializer_list<std::pair<const char*, const char*>> entries) {
  EnvironmentVariables out;
  // A name listed twice would keep its first value, since emplace on a map does not overwrite.
  for (auto [name, value] : entries) out.emplace(NativeString(name), NativeString(value));
  return out;
}

// Both policies are left at their defaults, as compose_environment reads only the two
// specifications. Note the order of the call: the ceiling's specification travels inside
// PolicyCeiling, the requested one comes last.
ComposedSandbox with_environments(const EnvironmentSpec& requested,
                                  const EnvironmentSpec& ceiling) {
  return compose(SandboxPolicy{}, PolicyCeiling{.environment = ceiling}, std::nullopt, requested);
}

TEST(ComposeEnvironment, InputBaseMustMeetTheStricterBase) {
  using B = EnvironmentBase;
  // The required base is the narrower of the two sides, whichever side it comes from: All with
  // Core requires Core, so an input of All is refused and one of Core passes. An input narrower
  // than required, such as None under two All sides, is fine.
  struct Case {
    B requested, ceiling, input;
    std::optional<B> required;  // set when the input is refused
  } cases[] = {
      {B::All, B::Core, B::All, B::Core}, {B::All, B::Core, B::Core, {}},
      {B::Core, B::All, B::All, B::Core}, {B::All, B::None, B::Core, B::None},
      {B::None, B::All, B::None, {}},     {B::All, B::All, B::All, {}},
      {B::All, B::All, B::None, {}},
  };
  auto spec_of = [](B base) {
    return base == B::All    ? EnvironmentSpec::all()
           : base == B::Core ? EnvironmentSpec::core()
                             : EnvironmentSpec::none();
  };
  for (const auto& c : cases) {
    auto sandbox = with_environments(spec_of(c.requested), spec_of(c.ceiling));
    auto result = sandbox.compose_environment(launch_environment(c.input, {{"A", "1"}}));
    if (c.required) {
      ASSERT_FALSE(result.has_value());
      // The error names the base that was required as well as the one supplied, so both are
      // compared.
      EXPECT_EQ(result.error(),
                CompositionError::environment_base_too_permissive(*c.required, c.input));
    } else {
      // An accepted input comes through unchanged, even under None: the base limits what may be
      // handed in and does not filter it afterwards.
      EXPECT_EQ(result, variables({{"A", "1"}}));
    }
  }
}

TEST(ComposeEnvironment, CeilingCanChangeOrRemoveButNotAdd) {
  // The filter lets only PATH through, so HOME is dropped on the requested side. The variable is
  // then set as Path, which shares its key with PATH.
  auto requested =
      EnvironmentSpec::add_filter(EnvironmentSpec::all(), "PATH", EnvironmentFilterAction::Include)
          .value();
  requested =
      EnvironmentSpec::set(std::move(requested), NativeString("Path"), NativeString("requested"))
          .value();
  auto ceiling =
      EnvironmentSpec::set(EnvironmentSpec::all(), NativeString("PATH"), NativeString("ceiling"))
          .value();
  // EXTRA is new to the ceiling, so its key is missing from those recorded after the requested
  // side, and it is dropped again.
  ceiling =
      EnvironmentSpec::set(std::move(ceiling), NativeString("EXTRA"), NativeString("x")).value();
  auto sandbox = with_environments(requested, ceiling);
  // PATH stays because the requested side already had its key, and it takes the ceiling's value
  // because the ceiling is applied second.
  EXPECT_EQ(sandbox.compose_environment(
                launch_environment(EnvironmentBase::All, {{"PATH", "C:\\bin"}, {"HOME", "h"}})),
            variables({{"PATH", "ceiling"}}));

  // The ceiling removes the variable as secret while the input spells it SECRET, so the match must
  // ignore case.
  auto removing = EnvironmentSpec::remove(EnvironmentSpec::all(), NativeString("secret")).value();
  removing =
      EnvironmentSpec::add_filter(std::move(removing), "TMP*", EnvironmentFilterAction::Exclude)
          .value();
  // Here the requested side does the adding. NEW is among the recorded keys when the ceiling runs,
  // so it survives, unlike EXTRA above.
  auto adding =
      EnvironmentSpec::set(EnvironmentSpec::all(), NativeString("NEW"), NativeString("n")).value();
  auto second = with_environments(adding, removing);
  EXPECT_EQ(second.compose_environment(launch_environment(
                EnvironmentBase::All, {{"SECRET", "s"}, {"TMPDIR", "t"}, {"KEEP", "k"}})),
            variables({{"KEEP", "k"}, {"NEW", "n"}}));
}

// The sandbox is read from two threads at once while a third makes and drops
// copies of its token and path contexts; run under a sanitizer this catches
// a token or policy that is not safe to share.
TEST(ComposedSandboxConcurrency, TwoReadersWhileTokenCopiesComeAndGo) {
  const auto ceiling_policy =
      network_of(DomainMode::Enabled, {{"blocked.com", NetworkAccess::Deny}});
  // The requested side may write in the workspace and the ceiling may only read, so the expected
  // Read below shows that both sides were asked.
  SandboxPolicy requested =
      with_rule(network_of(DomainMode::Enabled, {}),
                selector_rule(current_relative_path(), FilesystemAccess::Write));
  SandboxPolicy ceiling =
      with_rule(ceiling_policy, selector_rule(current_relative_path(), FilesystemAccess::Read));
  // Adds a Deny for key files on the ceiling only, giving the readers a second path whose answer
  // differs from that of its neighbours.
  ceiling = with_rule(std::move(ceiling), deny_glob("**\\*.pem", GlobAnchor::Workspace));
  const ComposedSandbox sandbox = compose(requested, PolicyCeiling{.policy = ceiling});
  const SandboxPathContext context =
      backend_path_context(sandbox, runtime_with_workspace("C:\\w")).value();

  // The threads only raise this flag, and the result is asserted once, after both have been
  // joined.
  std::atomic<bool> failed{false};
  // Starts at two before any thread exists, so the copying loop cannot see zero before the readers
  // have begun.
  std::atomic<int> running{2};
  auto reader = [&](int id) {
    for (int i = 0; i < 1000; ++i) {
      // A new context in every round also copies and drops the token inside the reader threads,
      // next to the copies made by the main thread.
      const SandboxPathContext own =
          backend_path_context(sandbox, runtime_with_workspace("C:\\w")).value();
      // Alternates between the shared context and the thread's own. The id shifts the pattern: in
      // round 0 reader 0 takes the shared one and reader 1 its own.
      const SandboxPathContext& use = (i + id) % 2 ? own : context;
      if (sandbox.evaluate_path(NativeString("C:\\w\\src\\a.txt"), use) != FD::Read) failed = true;
      if (sandbox.evaluate_path(NativeString("C:\\w\\key.pem"), use) != FD::Deny) failed = true;
      if (sandbox.evaluate_network_host("blocked.com") != ND::Deny) failed = true;
      if (sandbox.evaluate_network_host("open.com") != ND::Allow) failed = true;
    }
    // Must come last, as it tells the copying loop that this reader has finished its questions.
    --running;
  };
  std::thread first(reader, 0);
  std::thread second(reader, 1);
  std::vector<InstanceToken> copies;
  // Keeps copying for as long as at least one reader is still at work, so the copies overlap with
  // the reads.
  while (running.load() > 0) {
    copies.push_back(sandbox.token());
    InstanceToken copy = context.token();
    // Checks that a fresh copy still equals the sandbox's token while other copies are being made
    // and dropped.
    if (!(copy == sandbox.token())) failed = true;
    // Drops the whole batch once it reaches 65 tokens, which keeps memory bounded and releases
    // many copies in one go.
    if (copies.size() > 64) copies.clear();
  }
  // Still needed although the counter is at zero, because a reader may not have returned yet, and
  // destroying a joinable std::thread ends the program. The joins also come before the locals
  // captured by reference go away.
  first.join();
  second.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace quillmere::policy
