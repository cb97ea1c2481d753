/*
 * Checks how approved grants become runnable sandboxes, through lower_approved_permissions and
 * through the rebuild steps it relies on. The end-to-end tests build a plan from a policy and a
 * path context, issue a grant over an edited copy of the plan's own capabilities, and lower it
 * with a clock stopped at the same instant. Taking entries out of that copy is what sends a grant
 * down the rebuild path instead of the full one. Where single rules or modes matter, the rebuild
 * functions are called directly and their policy is inspected, since the composed sandbox is
 * compared mainly by its token.
 */
#include "permissions/lowering.h"

#include <gtest/gtest.h>

#include "config/resolve.h"
#include "permissions_testing.h"

namespace quillmere::permissions {
namespace {

using namespace testing;
using Access = FilesystemAccess;
using policy::DomainMode;
using policy::NetworkAccess;
using policy::NetworkMode;
using policy::PathSelector;
using policy::SandboxPolicy;

// Issuing and lowering both run at this instant, so expiry cases are plain offsets from it and do
// not depend on the machine's clock.
constexpr std::uint64_t kNow = 1767225600;

// A grant of the plan's request approving `approved`, issued at kNow.
PermissionGrant grant_for(const PreflightPlan& plan, PermissionSet approved,
                          std::optional<std::uint64_t> expires_at = std::nullopt) {
  // The expiry cases pass kNow and 1 through here, so these tests count on issue accepting an
  // expiry that has already been reached; the refusal has to come from lowering.
  auto grant = PermissionGrant::issue(plan.request, std::move(approved),
                                      ApprovalPersistence::Session, expires_at, ManualClock(kNow));
  EXPECT_TRUE(grant.has_value()) << grant.error().display();
  return std::move(grant).value();
}

// Approves exactly what the plan requested, which is the condition for lowering to keep the plan's
// composed sandbox.
PermissionGrant full_grant(const PreflightPlan& plan,
                           std::optional<std::uint64_t> expires_at = std::nullopt) {
  return grant_for(plan, plan.request.capabilities(), expires_at);
}

// The request's set with the given entries left out.
PermissionSet without(PermissionSet set, std::vector<FilesystemCapability> paths,
                      std::vector<NetworkCapability> endpoints = {}) {
  // The set arrives by value, so the plan's request stays intact. An entry that matches nothing is
  // ignored without notice: a mistyped capability would leave the grant full and the test would no
  // longer reach the rebuild. Child programs are not touched here.
  std::erase_if(set.filesystem, [&](const auto& e) {
    return std::find(paths.begin(), paths.end(), e) != paths.end();
  });
  std::erase_if(set.network, [&](const auto& e) {
    return std::find(endpoints.begin(), endpoints.end(), e) != endpoints.end();
  });
  return set;
}

// Uses the same instant as grant_for; with the default system clock the expiry cases would depend
// on the day they run.
Result<LoweredGrant, LaunchAdapterError> lower(const PreflightPlan& plan, PermissionGrant grant) {
  return lower_approved_permissions(plan, std::move(grant), ManualClock(kNow));
}

// Requests filesystem and network capabilities together, so a test can drop one entry and still
// have others approved.
SandboxPolicy sample_policy() {
  SandboxPolicy sandbox =
      restricted({path_rule("C:\\w", Access::Write), path_rule("C:\\r", Access::Read)});
  sandbox.network.mode = NetworkMode::Enabled;
  sandbox.network.domain_mode = DomainMode::Enabled;
  sandbox.network = domain(std::move(sandbox.network), "example.com", NetworkAccess::Allow);
  return sandbox;
}

TEST(LowerApprovedPermissions, ChecksTheGrantInOrder) {
  PreflightPlan plan = plan_of(sample_policy(), context_of());
  PreflightPlan other_version = plan;
  {
    LoweringInputs inputs = *plan.lowering;
    // Inputs and composed sandbox are the plan's own; the identity is the one argument not taken
    // from it.
    auto rebuilt = PermissionSet::from_launch_plan(inputs, plan.composed, identity("0.5.1"));
    other_version =
        PermissionRequest::make(std::move(rebuilt).value(), "C:\\tools\\tool.exe").value();
  }
  // Filesystem and network entries stay complete. Losing just the child programs must be refused,
  // because a grant without them cannot be narrowed into a policy the way paths and domains can.
  PermissionSet no_program = plan.request.capabilities();
  no_program.child_processes.clear();

  struct Case {
    const char* name;
    PermissionGrant grant;
    const char* error;  // nullptr: lowered
  };
  // The first case is wrong in two ways and expects the mismatch message, which fixes the order:
  // request first, expiry second. The next three fix the boundary: an expiry equal to kNow is
  // already expired, kNow + 1 is still good.
  const Case cases[] = {
      {"another request, expired too", full_grant(other_version, kNow),
       "permission grant does not match the preflight request"},
      {"expiry this second", full_grant(plan, kNow), "permission grant has expired"},
      {"expiry long past", full_grant(plan, 1), "permission grant has expired"},
      {"expiry next second", full_grant(plan, kNow + 1), nullptr},
      {"no expiry", full_grant(plan), nullptr},
      {"program left out", grant_for(plan, no_program),
       "partial permission grants are not supported for this launch"},
  };
  for (const Case& c : cases) {
    // The grant is copied in, because lowering consumes its argument and the original is needed
    // for the comparison below.
    auto lowered = lower(plan, c.grant);
    if (c.error) {
      ASSERT_FALSE(lowered.has_value()) << c.name;
      EXPECT_EQ(lowered.error().display(), c.error) << c.name;
    } else {
      ASSERT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error().display();
      EXPECT_EQ(lowered->grant, c.grant) << c.name;
    }
  }
}

TEST(LowerApprovedPermissions, FullGrantKeepsThePlansSandbox) {
  PreflightPlan plan = plan_of(sample_policy(), context_of());
  auto lowered = lower(plan, full_grant(plan));
  ASSERT_TRUE(lowered.has_value());
  // Equal tokens show that the plan's sandbox was carried over; the partial grant in the next test
  // must give a different one.
  EXPECT_TRUE(lowered->composed.token() == plan.composed.token());

  // Without lowering inputs a full grant still passes, a partial one does not.
  PreflightPlan bare = plan;
  // The lowering inputs hold the requested policy and path context that a rebuild starts from. A
  // full grant reuses the composed sandbox and needs neither, while a partial one has nothing to
  // rebuild from and is refused.
  bare.lowering.reset();
  EXPECT_TRUE(lower(bare, full_grant(bare)).has_value());
  PermissionSet partial = without(bare.request.capabilities(), {fs(Access::Read, "C:\\r")});
  EXPECT_EQ(lower(bare, grant_for(bare, partial)).error().display(),
            "partial permission grants are not supported for this launch");
}

TEST(LowerApprovedPermissions, PartialGrantRebuildsAndComposesAgain) {
  auto src = policy::workspace_relative_path(NativeString("src")).value();
  auto ro = policy::workspace_relative_path(NativeString("src\\ro")).value();
  // The relative selector resolves once per workspace root, so this one rule asks for C:\a\src and
  // C:\b\src, and its read-only subpath stands for C:\a\src\ro and C:\b\src\ro.
  SandboxPolicy sandbox = restricted({selector_rule(src, Access::Write, {ro}),
                                      path_rule("C:\\s", Access::Deny), deny_glob("C:\\k\\*.pem")});
  PreflightPlan plan = plan_of(sandbox, context_of({"C:\\a", "C:\\b"}), "C:\\tools\\tool.exe",
                               std::vector{NativeString("C:\\a"), NativeString("C:\\b")});
  // The grant drops one resolved path of the write rule and both deny entries.
  PermissionSet approved = without(plan.request.capabilities(),
                                   {fs(Access::Write, "C:\\b\\src"), fs(Access::Deny, "C:\\s"),
                                    fs(Access::Deny, "glob:C:\\k\\*.pem")});
  auto lowered = lower(plan, grant_for(plan, approved));
  ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
  EXPECT_FALSE(lowered->composed.token() == plan.composed.token());

  auto rebuilt =
      rebuild_filesystem_policy(plan.lowering->policy.filesystem, plan.lowering->context, approved)
          .value();
  // The write rule yields one absolute rule per approved path, here one of its two, and the two
  // deny rules make three.
  ASSERT_EQ(rebuilt.rules.size(), 3u);
  EXPECT_EQ(*rebuilt.rules[0].target.selector(),
            PathSelector::absolute(NativeString("C:\\a\\src")));
  EXPECT_EQ(rebuilt.rules[0].access, Access::Write);
  // Read-only subpaths follow the kept path, resolved in the same context;
  // the one under the other workspace root does not concern this rule.
  EXPECT_EQ(rebuilt.rules[0].read_only_subpaths,
            (std::vector{PathSelector::absolute(NativeString("C:\\a\\src\\ro"))}));
  // Neither deny entry is in the approved set, yet both rules come back. Leaving a deny out of a
  // grant must not open the path it closes.
  EXPECT_EQ(*rebuilt.rules[1].target.selector(), PathSelector::absolute(NativeString("C:\\s")));
  EXPECT_EQ(rebuilt.rules[1].access, Access::Deny);
  ASSERT_TRUE(rebuilt.rules[2].target.is_glob());
  EXPECT_EQ(rebuilt.rules[2].target.glob()->pattern, NativeString("C:\\k\\*.pem"));
  // The composed result answers for the rebuilt policy alone.
  auto decisions = lowered->composed.filesystem().requested.rules.size();
  EXPECT_EQ(decisions, 3u);
}

TEST(LowerApprovedPermissions, ProtectedPathsAndScanDepth) {
  SandboxPolicy with_git = restricted({path_rule("C:\\w", Access::Write)});
  using policy::FilesystemPolicy;
  auto& filesystem = with_git.filesystem;
  filesystem =
      FilesystemPolicy::add_protected_path(std::move(filesystem), NativeString("node_modules"))
          .value();
  filesystem = FilesystemPolicy::set_glob_scan_max_depth(std::move(filesystem), 4).value();
  SandboxPolicy without_git = with_git;
  without_git.filesystem =
      policy::FilesystemPolicy::allow_git_write(std::move(without_git.filesystem));

  PermissionSet none;
  // Nothing is approved, so whatever survives does so independently of the grant. Protected paths
  // and scan depth restrict the sandbox and must carry over; the write rule on C:\w must not.
  auto kept = rebuild_filesystem_policy(with_git.filesystem, context_of(), none).value();
  EXPECT_EQ(kept.protected_paths,
            (std::vector{NativeString(".git"), NativeString("node_modules")}));
  EXPECT_EQ(kept.glob_scan_max_depth, 4u);
  EXPECT_TRUE(kept.rules.empty());
  // Allowing git writes was part of the request, so the rebuild must not bring .git back as a
  // protected path. Other protected names are unaffected by that choice.
  auto dropped = rebuild_filesystem_policy(without_git.filesystem, context_of(), none).value();
  EXPECT_EQ(dropped.protected_paths, (std::vector{NativeString("node_modules")}));
}

TEST(LowerApprovedPermissions, RuleDetailsAndOtherModes) {
  // A kept path keeps the rule's missing-path behaviour.
  policy::FilesystemRule skipped = path_rule("C:\\w", Access::Write);
  skipped.missing_path = policy::MissingPathBehavior::Skip;
  SandboxPolicy sandbox = restricted({std::move(skipped)});
  PermissionSet approved;
  approved.filesystem = {fs(Access::Write, "C:\\w")};
  auto kept = rebuild_filesystem_policy(sandbox.filesystem, context_of(), approved).value();
  ASSERT_EQ(kept.rules.size(), 1u);
  EXPECT_EQ(kept.rules[0].missing_path, policy::MissingPathBehavior::Skip);

  // A resolved path that fails the text check is an invalid request, even
  // when it would be left out.
  policy::EffectivePathContext blank = context_of();
  // A single space counts as empty for this check, as the expected message shows.
  blank.roots = {NativeString(" ")};
  // The root selector resolves to the context's roots, which makes the blank root the path being
  // checked.
  SandboxPolicy root =
      restricted({selector_rule(PathSelector::of(policy::PathSelectorKind::Root), Access::Read)});
  EXPECT_EQ(rebuild_filesystem_policy(root.filesystem, blank, {}).error().display(),
            "invalid permission request: invalid capability: filesystem path must be non-empty and "
            "NUL-free");

  // An external filesystem is rebuilt external, with nothing of its own.
  policy::FilesystemPolicy external;
  external.mode = policy::FilesystemMode::External;
  auto rebuilt = rebuild_filesystem_policy(external, context_of(), {}).value();
  EXPECT_EQ(rebuilt.mode, policy::FilesystemMode::External);
  EXPECT_TRUE(rebuilt.rules.empty());
  EXPECT_TRUE(rebuilt.protected_paths.empty());
}

TEST(LowerApprovedPermissions, UnsafeLowerings) {
  SandboxPolicy unrestricted;
  unrestricted.filesystem.mode = policy::FilesystemMode::Unrestricted;
  unrestricted.network.mode = NetworkMode::Enabled;
  unrestricted.network.domain_mode = DomainMode::Enabled;
  PreflightPlan plan = plan_of(unrestricted, context_of());
  PermissionSet read_only =
      without(plan.request.capabilities(), {fs(Access::Write, "filesystem://unrestricted")},
              {net("network://enabled")});
  EXPECT_EQ(lower(plan, grant_for(plan, read_only)).error().display(),
            "approved permission subset cannot be lowered safely: unrestricted filesystem access "
            "requires an "
            "explicit full grant");
  // Both markers approved, the network narrowed: lowered as unrestricted.
  PermissionSet network_dropped =
      without(plan.request.capabilities(), {}, {net("network://enabled")});
  auto lowered = lower(plan, grant_for(plan, network_dropped));
  ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
  // The missing network entry makes this grant partial, so the mode has come through a rebuild and
  // not from the plan's sandbox.
  EXPECT_EQ(lowered->composed.filesystem().requested.mode, policy::FilesystemMode::Unrestricted);

  // A resolved path that is not absolute cannot become an absolute rule.
  policy::EffectivePathContext relative = context_of();
  // This text is neither blank nor broken, so a plan and a grant can be made from it. It fails
  // once the rebuild has to turn it into an absolute selector.
  relative.roots = {NativeString("relative")};
  PreflightPlan odd = plan_of(
      restricted({selector_rule(PathSelector::of(policy::PathSelectorKind::Root), Access::Read),
                  path_rule("C:\\x", Access::Read)}),
      relative);
  // C:\x has no part in the failure. Dropping it makes the grant partial, and a full grant would
  // not go through the rebuild that refuses the relative path.
  PermissionSet narrowed = without(odd.request.capabilities(), {fs(Access::Read, "C:\\x")});
  EXPECT_EQ(lower(odd, grant_for(odd, narrowed)).error().display(),
            "approved permission subset cannot be lowered safely: path must be absolute: relative");

  // A read-only subpath above the kept path would have narrowed it: refused,
  // never dropped. (Under another root it is merely left off, see above.)
  auto src = policy::workspace_relative_path(NativeString("src")).value();
  // C:\a lies above C:\a\src, the path the write rule resolves to, so it cannot be a read-only
  // hole inside it.
  auto ancestor = PathSelector::absolute(NativeString("C:\\a"));
  SandboxPolicy sandbox =
      restricted({selector_rule(src, Access::Write, {ancestor}), path_rule("C:\\x", Access::Read)});
  PreflightPlan above = plan_of(sandbox, context_of({"C:\\a"}));
  PermissionSet partial = without(above.request.capabilities(), {fs(Access::Read, "C:\\x")});
  EXPECT_EQ(lower(above, grant_for(above, partial)).error().display(),
            "approved permission subset cannot be lowered safely: read-only subpath must be below "
            "the writable parent "
            "rule");
}

TEST(LowerApprovedPermissions, NetworkRebuild) {
  policy::NetworkPolicy requested;
  requested.mode = NetworkMode::Enabled;
  requested.domain_mode = DomainMode::Enabled;
  requested.unix_socket_mode = policy::UnixSocketMode::Enabled;
  requested.local_network_access = policy::LocalNetworkAccess::Allow;
  requested = domain(std::move(requested), "a.example", NetworkAccess::Allow);
  requested = domain(std::move(requested), "b.example", NetworkAccess::Allow);
  requested = domain(std::move(requested), "c.example", NetworkAccess::Deny);
  requested = socket(std::move(requested), "C:\\run\\a.sock", NetworkAccess::Allow);
  requested = socket(std::move(requested), "C:\\run\\d.sock", NetworkAccess::Deny);
  requested = pipe(std::move(requested), "\\\\.\\pipe\\kept");
  requested = pipe(std::move(requested), "\\\\.\\pipe\\dropped");

  PermissionSet approved;
  // Approves one of two allowed domains and one of two pipes, and none of the markers that stand
  // for the wide modes.
  approved.network = {net("a.example"), net("pipe:\\\\.\\pipe\\kept")};
  auto narrowed = rebuild_network_policy(requested, approved).value();
  EXPECT_EQ(narrowed.mode, NetworkMode::Enabled);
  EXPECT_EQ(narrowed.domain_mode, DomainMode::Restricted);
  EXPECT_EQ(narrowed.unix_socket_mode, policy::UnixSocketMode::Restricted);
  EXPECT_EQ(narrowed.local_network_access, policy::LocalNetworkAccess::Deny);
  // b.example goes because its allow was not approved; c.example stays because a deny needs no
  // approval. The socket rules below follow the same pattern: a.sock is dropped, d.sock kept.
  ASSERT_EQ(narrowed.domain_rules.size(), 2u);
  EXPECT_EQ(narrowed.domain_rules[0].pattern.text, "a.example");
  EXPECT_EQ(narrowed.domain_rules[1].pattern.text, "c.example");
  ASSERT_EQ(narrowed.unix_socket_rules.size(), 1u);
  EXPECT_EQ(narrowed.unix_socket_rules[0].path, NativeString("C:\\run\\d.sock"));
  ASSERT_EQ(narrowed.local_ipc.size(), 1u);
  EXPECT_EQ(narrowed.local_ipc[0].endpoint.name(), NativeString("\\\\.\\pipe\\kept"));

  // The reverse case: the three markers are approved and no single domain, socket or pipe is
  // named.
  approved.network = {net("network://enabled"), net("network://local"), net("unix://enabled")};
  auto open = rebuild_network_policy(requested, approved).value();
  EXPECT_EQ(open.domain_mode, DomainMode::Enabled);
  EXPECT_EQ(open.unix_socket_mode, policy::UnixSocketMode::Enabled);
  EXPECT_EQ(open.local_network_access, policy::LocalNetworkAccess::Allow);
  // The network marker covers the allowed domains, so a.example and b.example return without
  // entries of their own, next to the deny for c.example. The unix marker does the same for
  // a.sock.
  EXPECT_EQ(open.domain_rules.size(), 3u);
  EXPECT_EQ(open.unix_socket_rules.size(), 2u);
  // No marker stands for pipes. Each needs its own entry, even when the network is otherwise open.
  EXPECT_TRUE(open.local_ipc.empty());

  // A network that is not enabled keeps no rule at all.
  policy::NetworkPolicy disabled;
  disabled = pipe(std::move(disabled), "\\\\.\\pipe\\kept");
  approved.network = {net("pipe:\\\\.\\pipe\\kept")};
  // The pipe is approved by name here, so its absence comes from the disabled mode and not from
  // the grant.
  auto off = rebuild_network_policy(disabled, approved).value();
  EXPECT_EQ(off.mode, NetworkMode::Disabled);
  EXPECT_TRUE(off.local_ipc.empty());
}

// The local-IPC socket's mirrored unix-socket rule is not Windows-absolute;
// rebuilding it with add_unix_socket_rule would fail every partial lowering.
TEST(LowerApprovedPermissions, LocalIpcSocketsSurviveAPartialLowering) {
  auto config = config::parse_config(R"(
[profiles.a.network]
mode = "enabled"
domain_mode = "restricted"
domains = [{ pattern = "a.example", access = "allow" }, { pattern = "b.example", access = "allow" }]
unix_sockets = [{ path = 'C:\run\a.sock', access = "allow" }]
[profiles.a.local_ipc]
unix_sockets = ["/run/agent.sock", "/run/other.sock"]
[[profiles.a.filesystem.rules]]
target = "absolute"
path = 'C:\w'
access = "write"
)");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  auto profile = config::resolve_named(*config, "a", config::Platform::Windows);
  ASSERT_TRUE(profile.has_value()) << profile.error().display();
  const policy::NetworkPolicy& requested = profile->policy.network;
  // One rule comes from the network section and two are mirrored from the local_ipc sockets.
  ASSERT_EQ(requested.unix_socket_rules.size(), 3u);

  PreflightPlan plan = plan_of(profile->policy, context_of());
  // Each local-IPC socket appears once, although the policy holds it both as an endpoint and as a
  // mirrored rule. The comparison is order-sensitive: the /run paths precede C:\run here, while
  // the rebuilt rules below start with C:\run\a.sock.
  EXPECT_EQ(plan.request.capabilities().network,
            (std::vector{net("a.example"), net("b.example"), net("unix:/run/agent.sock"),
                         net("unix:/run/other.sock"), net("unix:C:\\run\\a.sock")}));
  PermissionSet approved =
      without(plan.request.capabilities(), {}, {net("b.example"), net("unix:/run/other.sock")});
  auto lowered = lower(plan, grant_for(plan, approved));
  ASSERT_TRUE(lowered.has_value()) << lowered.error().display();

  auto rebuilt = rebuild_network_policy(requested, approved).value();
  // Leaving out unix:/run/other.sock must remove it from both lists; a mirrored rule left behind
  // would still allow the socket.
  ASSERT_EQ(rebuilt.unix_socket_rules.size(), 2u);
  EXPECT_EQ(rebuilt.unix_socket_rules[0].path, NativeString("C:\\run\\a.sock"));
  EXPECT_EQ(rebuilt.unix_socket_rules[1].path, NativeString("/run/agent.sock"));
  ASSERT_EQ(rebuilt.local_ipc.size(), 1u);
  EXPECT_EQ(rebuilt.local_ipc[0].endpoint.path(), NativeString("/run/agent.sock"));

  // Everything but the domains approved: both sockets come back once each.
  PermissionSet sockets = without(plan.request.capabilities(), {}, {net("a.example")});
  auto both = rebuild_network_policy(requested, sockets).value();
  // The three are a.sock and the two mirrored rules. Copying the requested rules and then
  // mirroring the endpoints again would give five.
  EXPECT_EQ(both.unix_socket_rules.size(), 3u);
  EXPECT_EQ(both.local_ipc.size(), 2u);
}

TEST(LoweringHelpers, IsGitPath) {
  EXPECT_TRUE(is_git_path(NativeString(".git")));
  // A leading "." component and a trailing separator do not change the path, so these spellings
  // still match.
  EXPECT_TRUE(is_git_path(NativeString(".\\.git")));
  EXPECT_TRUE(is_git_path(NativeString(".git\\")));
  // Case matters here, unlike in the comparison of workspace roots below.
  EXPECT_FALSE(is_git_path(NativeString(".GIT")));
  // The whole path must be .git: a parent before it, a child after it or a leading separator makes
  // it a different path.
  EXPECT_FALSE(is_git_path(NativeString("a\\.git")));
  EXPECT_FALSE(is_git_path(NativeString(".git\\x")));
  EXPECT_FALSE(is_git_path(NativeString("\\.git")));
  EXPECT_FALSE(is_git_path(NativeString("")));
}

TEST(LoweringHelpers, ValidateWorkspaceRoots) {
  std::vector<NativeString> roots = {NativeString("C:\\w"), NativeString("c:\\W\\."),
                                     NativeString("D:\\x")};
  // The second root differs from the first by case and a trailing "." component, so both share a
  // native key. The first spelling is the one kept.
  EXPECT_EQ(validate_workspace_roots(roots).value(),
            (std::vector{NativeString("C:\\w"), NativeString("D:\\x")}));
  std::vector<NativeString> bad = {NativeString("C:\\w"), NativeString("relative"),
                                   NativeString("C:\\a\\..")};
  // The valid first root does not produce a partial result, and the error names the entry where
  // checking stopped, not the one after it.
  EXPECT_EQ(validate_workspace_roots(bad).error().path, NativeString("relative"));
}

}  // namespace
}  // namespace quillmere::permissions
