/*
 * Checks which capability texts a sandbox policy yields and how a launch plan carries them. The
 * two table tests run each policy through collect and compare the whole resulting list, so order
 * and missing duplicates are tested along with content. The later tests cover the text form of
 * selectors, what the plan keeps of its inputs, how failures are wrapped, and how the program is
 * added as the last step.
 */
#include "permissions/launch_plan.h"

#include <gtest/gtest.h>

#include "permissions_testing.h"

namespace quillmere::permissions {
namespace {

using namespace testing;
using Access = FilesystemAccess;
using policy::DomainMode;
using policy::NetworkAccess;
using policy::NetworkMode;
using policy::PathSelector;
using policy::PathSelectorKind;
using policy::SandboxPolicy;

// Runs the derivation under the sample identity. A failure is reported, and an empty set is then
// returned so that the calling test can go on without touching a missing value.
PermissionSet collect(const SandboxPolicy& sandbox,
                      const policy::EffectivePathContext& context = context_of()) {
  auto request = collect_request_capabilities(sandbox, context, identity());
  EXPECT_TRUE(request.has_value()) << request.error().display();
  return request ? request->capabilities() : PermissionSet{};
}

SandboxPolicy with_network(SandboxPolicy sandbox, policy::NetworkPolicy network) {
  sandbox.network = std::move(network);
  return sandbox;
}

// Sets the network mode and the domain mode apart from each other, because the markers depend on
// the two together.
policy::NetworkPolicy network_of(NetworkMode mode, DomainMode domains = DomainMode::Disabled) {
  policy::NetworkPolicy network;
  network.mode = mode;
  network.domain_mode = domains;
  return network;
}

TEST(LaunchPlanCapabilities, FilesystemRules) {
  SandboxPolicy unrestricted;
  unrestricted.filesystem.mode = policy::FilesystemMode::Unrestricted;
  // The External mode has no marker, so its case expects no filesystem capability at all.
  SandboxPolicy external;
  external.filesystem.mode = policy::FilesystemMode::External;
  // A path relative to the workspace root resolves once per root. The cases below use it with two
  // roots and with none.
  auto src = policy::workspace_relative_path(NativeString("src")).value();

  struct Case {
    const char* name;
    SandboxPolicy sandbox;
    policy::EffectivePathContext context;
    std::vector<FilesystemCapability> expected;
  };
  // Expected lists are in sorted order: by access first, Read before Write, then by path. The
  // relative path src with the roots C:\a and C:\b gives C:\a\src and C:\b\src; with no root it
  // falls back to the selector text. A subpath naming its own parent leaves both a Read and a
  // Write of C:\w, since entries that differ in access are not duplicates, while the same Read
  // given twice leaves one.
  const Case cases[] = {
      {"unrestricted",
       unrestricted,
       context_of(),
       {fs(Access::Read, "filesystem://unrestricted"),
        fs(Access::Write, "filesystem://unrestricted")}},
      {"external", external, context_of(), {}},
      {"selector without paths",
       restricted({selector_rule(PathSelector::of(PathSelectorKind::Tmpdir), Access::Write)}),
       context_of(),
       {fs(Access::Write, "selector:PathSelector { kind: Tmpdir }")}},
      {"workspace root in two roots",
       restricted({selector_rule(src, Access::Write)}),
       context_of({"C:\\a", "C:\\b"}),
       {fs(Access::Write, "C:\\a\\src"), fs(Access::Write, "C:\\b\\src")}},
      {"workspace root without roots",
       restricted({selector_rule(src, Access::Read)}),
       context_of(),
       {fs(Access::Read, "selector:PathSelector { kind: WorkspaceRoot(\"src\") }")}},
      {"read-only subpath",
       restricted({path_rule("C:\\w", Access::Write,
                             {PathSelector::absolute(NativeString("C:\\w\\ro"))})}),
       context_of(),
       {fs(Access::Read, "C:\\w\\ro"), fs(Access::Write, "C:\\w")}},
      {"read-only subpath naming its parent",
       restricted(
           {path_rule("C:\\w", Access::Write, {PathSelector::absolute(NativeString("C:\\w"))})}),
       context_of(),
       {fs(Access::Read, "C:\\w"), fs(Access::Write, "C:\\w")}},
      {"read-only subpath without paths",
       restricted(
           {path_rule("C:\\w", Access::Write, {PathSelector::of(PathSelectorKind::Tmpdir)})}),
       context_of(),
       {fs(Access::Write, "C:\\w")}},
      {"one path read and written",
       restricted({path_rule("C:\\w", Access::Write), path_rule("C:\\w", Access::Read)}),
       context_of(),
       {fs(Access::Read, "C:\\w"), fs(Access::Write, "C:\\w")}},
      {"same path twice",
       restricted({path_rule("C:\\w", Access::Read), path_rule("C:\\w", Access::Read)}),
       context_of(),
       {fs(Access::Read, "C:\\w")}},
      {"deny path and deny glob",
       restricted({path_rule("C:\\s", Access::Deny), deny_glob("C:\\k\\*.pem")}),
       context_of(),
       {fs(Access::Deny, "C:\\s"), fs(Access::Deny, "glob:C:\\k\\*.pem")}},
      {"root and minimal",
       restricted({selector_rule(PathSelector::of(PathSelectorKind::Root), Access::Read),
                   selector_rule(PathSelector::of(PathSelectorKind::Minimal), Access::Read)}),
       context_of(),
       {fs(Access::Read, "C:\\"), fs(Access::Read, "C:\\Windows\\System32")}},
  };
  for (const Case& c : cases) {
    PermissionSet set = collect(c.sandbox, c.context);
    EXPECT_EQ(set.filesystem, c.expected) << c.name;
    EXPECT_TRUE(set.network.empty()) << c.name;
    // The derivation does not know the program yet, so this list stays empty in every case.
    EXPECT_TRUE(set.child_processes.empty()) << c.name;
  }
}

TEST(LaunchPlanCapabilities, NetworkRulesAndMarkers) {
  policy::NetworkPolicy domains = network_of(NetworkMode::Enabled, DomainMode::Restricted);
  // The pattern is normalised when the rule is stored: spaces, upper case and the final dot are
  // gone in the expected example.com. The request uses that stored text, not the one typed here.
  domains = domain(std::move(domains), " Example.COM. ", NetworkAccess::Allow);
  domains = domain(std::move(domains), "blocked.example", NetworkAccess::Deny);
  // Both open modes in an enabled network, which is the one combination that gives both markers.
  policy::NetworkPolicy open = network_of(NetworkMode::Enabled, DomainMode::Enabled);
  open.unix_socket_mode = policy::UnixSocketMode::Enabled;
  // The same open modes with the network off. The markers must not appear, as the mode is tested
  // together with each of them.
  policy::NetworkPolicy open_but_off = network_of(NetworkMode::Disabled, DomainMode::Enabled);
  open_but_off.unix_socket_mode = policy::UnixSocketMode::Enabled;
  // Local access is allowed while the mode is Disabled, to show that its marker does not depend on
  // the mode.
  policy::NetworkPolicy local = network_of(NetworkMode::Disabled);
  local.local_network_access = policy::LocalNetworkAccess::Allow;
  policy::NetworkPolicy ipc = network_of(NetworkMode::Enabled, DomainMode::Restricted);
  // One allowed and one denied rule of each socket kind, so that a denied endpoint slipping into
  // the request would show up as an extra entry.
  ipc = socket(std::move(ipc), "C:\\run\\a.sock", NetworkAccess::Allow);
  ipc = socket(std::move(ipc), "C:\\run\\d.sock", NetworkAccess::Deny);
  // Adding a local-IPC socket also adds a matching unix-socket rule. Both yield
  // unix:/run/agent.sock, and the collector has to fold them into one entry.
  ipc = local_socket(std::move(ipc), "/run/agent.sock");
  ipc = local_socket(std::move(ipc), "/run/denied.sock", NetworkAccess::Deny);
  // The pipe name is expected back in lower case, so the request follows the stored endpoint here
  // as well.
  ipc = pipe(std::move(ipc), "\\\\.\\pipe\\Service");

  struct Case {
    const char* name;
    policy::NetworkPolicy network;
    std::vector<NetworkCapability> expected;
  };
  const Case cases[] = {
      {"disabled", network_of(NetworkMode::Disabled), {}},
      {"allowed domains as stored, denied ones left out", domains, {net("example.com")}},
      {"open domains and sockets", open, {net("network://enabled"), net("unix://enabled")}},
      {"open modes of a disabled network", open_but_off, {}},
      {"local network whatever the mode", local, {net("network://local")}},
      // The mirror of the local-IPC socket gives the same text once.
      {"sockets and pipes",
       ipc,
       {net("pipe:\\\\.\\pipe\\service"), net("unix:/run/agent.sock"),
        net("unix:C:\\run\\a.sock")}},
  };
  for (const Case& c : cases) {
    // The filesystem part is restricted and has no rules, so whatever is collected comes from the
    // network policy.
    PermissionSet set = collect(with_network(restricted({}), c.network));
    EXPECT_EQ(set.network, c.expected) << c.name;
    EXPECT_TRUE(set.filesystem.empty()) << c.name;
  }
}

// The text form becomes part of a capability, so its escaping, spacing and kind names are compared
// exactly.
TEST(LaunchPlanCapabilities, SelectorDebugForm) {
  EXPECT_EQ(selector_debug_form(PathSelector::absolute(NativeString("C:\\a \"b\""))),
            R"(PathSelector { kind: Absolute("C:\\a \"b\"") })");
  // A single backslash in a\b has to come out doubled, as the raw literal shows.
  EXPECT_EQ(
      selector_debug_form(PathSelector{PathSelectorKind::WorkspaceRoot, NativeString("a\\b")}),
      R"(PathSelector { kind: WorkspaceRoot("a\\b") })");
  // Kinds without a path are printed without parentheses.
  EXPECT_EQ(selector_debug_form(PathSelector::of(PathSelectorKind::Root)),
            "PathSelector { kind: Root }");
  EXPECT_EQ(selector_debug_form(PathSelector::of(PathSelectorKind::Minimal)),
            "PathSelector { kind: Minimal }");
  EXPECT_EQ(selector_debug_form(PathSelector::of(PathSelectorKind::SlashTmp)),
            "PathSelector { kind: SlashTmp }");
  EXPECT_EQ(selector_debug_form(PathSelector::of(PathSelectorKind::Tmpdir)),
            "PathSelector { kind: Tmpdir }");
}

TEST(LaunchPlan, KeepsTheComposedSandboxAndItsInputs) {
  // The inputs are passed on by copy below, so the same object serves both to compose the sandbox
  // and to build the plan.
  LoweringInputs inputs = inputs_of(restricted({path_rule("C:\\w", Access::Write)}), context_of());
  policy::ComposedSandbox composed = compose(inputs);
  auto plan = PermissionSet::from_launch_plan(inputs, composed, identity());
  ASSERT_TRUE(plan.has_value());
  // Equal tokens show that the plan carries the sandbox it was given and did not compose a new
  // one.
  EXPECT_TRUE(plan->composed.token() == composed.token());
  ASSERT_TRUE(plan->lowering.has_value());
  EXPECT_EQ(plan->lowering->policy.filesystem.rules.size(), 1u);
  EXPECT_EQ(plan->request.identity(), identity());
  EXPECT_EQ(plan->request.capabilities().filesystem, (std::vector{fs(Access::Write, "C:\\w")}));
}

TEST(LaunchPlan, FailuresAreInvalidRequests) {
  // A context entry that fails the text check, as a context built by hand may hold.
  policy::EffectivePathContext blank = context_of();
  // A space and a tab are not empty, yet they fail the text check, so the rule for Root cannot
  // become a capability.
  blank.roots = {NativeString(" \t")};
  LoweringInputs inputs =
      inputs_of(restricted({selector_rule(PathSelector::of(PathSelectorKind::Root), Access::Read)}),
                std::move(blank));
  // The composed sandbox only fills the parameter; the derivation fails before a plan is built
  // from it.
  policy::ComposedSandbox composed = compose(inputs);
  EXPECT_EQ(PermissionSet::from_launch_plan(inputs, composed, identity()).error().display(),
            "invalid permission request: invalid capability: filesystem path must be non-empty and "
            "NUL-free");

  // Here the policy is fine and the identity is at fault. The error still arrives wrapped as an
  // invalid request, with the inner message kept after the prefix.
  ToolIdentity bad = identity();
  bad.manifest_digest = "abc";
  EXPECT_EQ(PermissionSet::from_launch_plan(inputs_of(restricted({}), context_of()), composed, bad)
                .error()
                .display(),
            "invalid permission request: invalid manifest digest");
}

TEST(LaunchPlan, ProgramCompletesTheRequest) {
  PreflightPlan plan = plan_of(restricted({}), context_of(), std::nullopt);
  EXPECT_TRUE(plan.request.capabilities().child_processes.empty());

  // The plan is passed by copy, so the original stays without a program and can be used again in
  // the loop below.
  auto completed = PermissionRequest::make(plan, "C:\\tools\\tool.exe");
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->request.capabilities().child_processes,
            (std::vector<ProcessCapability>{{"C:\\tools\\tool.exe"}}));
  // Adding the same program a second time must not lengthen the list.
  auto again = PermissionRequest::make(*std::move(completed), "C:\\tools\\tool.exe");
  EXPECT_EQ(again->request.capabilities().child_processes.size(), 1u);

  // The third program is built with an explicit length of 3, because a plain literal would end at
  // the NUL and leave the valid text "a".
  for (std::string program : {std::string(), std::string(" "), std::string("a\0b", 3)}) {
    EXPECT_EQ(PermissionRequest::make(plan, program).error().display(),
              "invalid capability: program must be non-empty and NUL-free");
  }
}

}  // namespace
}  // namespace quillmere::permissions
