// Builders shared by the permission model tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "permissions/launch_plan.h"
#include "permissions/request.h"
#include "policy/composition.h"

namespace quillmere::permissions::testing {

// Passes check_identity as it stands: both digests are SHA-256 hex of fixed texts, so they have 64
// lower-case digits and are the same on each run. The version parameter gives a test a second
// identity that differs in one field.
inline ToolIdentity identity(std::string version = "0.5.0") {
  return ToolIdentity{
      .tool_id = "quillmere-python",
      .tool_version = std::move(version),
      .manifest_digest = sha256_hex("quillmere-python"),
      .config_digest = sha256_hex("[profiles.a]\n"),
      .platform = TargetPlatform::Windows,
      .architecture = "x86_64",
  };
}

// Fills the record directly instead of calling FilesystemCapability::make, so no text check runs
// and a path that make refuses would be accepted here.
inline FilesystemCapability fs(FilesystemAccess access, std::string path) {
  return {access, std::move(path)};
}
// Skips the check of NetworkCapability::make in the same way.
inline NetworkCapability net(std::string endpoint) { return {std::move(endpoint)}; }

// A failed EXPECT_TRUE is recorded and the function goes on; gtest's ASSERT macros cannot be used
// in a function that returns a value. The error text is read only when the expectation fails. The
// set is passed on as given, since from_identity checks the identity alone.
inline PermissionRequest request_of(PermissionSet set, ToolIdentity who = identity()) {
  auto request = PermissionRequest::from_identity(std::move(who), std::move(set));
  EXPECT_TRUE(request.has_value()) << request.error().display();
  return std::move(request).value();
}

// Policy builders; each expects success.
inline policy::FilesystemRule selector_rule(policy::PathSelector selector, FilesystemAccess access,
                                            std::vector<policy::PathSelector> read_only = {}) {
  auto target = policy::FilesystemRuleTarget::from_selector(std::move(selector));
  auto rule = policy::FilesystemRule::make(std::move(target), access).value();
  // Each round moves the rule in and takes the returned one back. Moving out of read_only is fine
  // because the vector is this function's own copy.
  for (policy::PathSelector& subpath : read_only)
    rule =
        policy::FilesystemRule::add_read_only_subpath(std::move(rule), std::move(subpath)).value();
  return rule;
}
// Wraps the path in an absolute selector and leaves the rest to selector_rule. The read-only
// subpaths are still full selectors, not plain strings.
inline policy::FilesystemRule path_rule(const char* path, FilesystemAccess access,
                                        std::vector<policy::PathSelector> read_only = {}) {
  return selector_rule(policy::PathSelector::absolute(NativeString(path)), access,
                       std::move(read_only));
}
// Access is fixed to Deny. The pattern is parsed before the rule is made, and both results are
// unwrapped without a gtest check, so pass only patterns that parse under the given anchor.
inline policy::FilesystemRule deny_glob(const char* pattern,
                                        policy::GlobAnchor anchor = policy::GlobAnchor::Absolute) {
  auto glob = policy::FilesystemGlobRule::parse(NativeString(pattern), anchor).value();
  return policy::FilesystemRule::make(policy::FilesystemRuleTarget::from_glob(std::move(glob)),
                                      FilesystemAccess::Deny)
      .value();
}
// The rules are added in the given order on top of default_protected_paths, not to an empty
// policy, so a test sees those defaults as well. Members other than filesystem keep their
// SandboxPolicy defaults.
inline policy::SandboxPolicy restricted(std::vector<policy::FilesystemRule> rules) {
  policy::SandboxPolicy sandbox;
  sandbox.filesystem = policy::FilesystemPolicy::default_protected_paths();
  for (policy::FilesystemRule& rule : rules)
    sandbox.filesystem =
        policy::FilesystemPolicy::add_rule(std::move(sandbox.filesystem), std::move(rule)).value();
  return sandbox;
}
// Takes the policy by value and returns it extended, as the three helpers below do, so several
// rules are chained by passing one result into the next call.
inline policy::NetworkPolicy domain(policy::NetworkPolicy network, const char* pattern,
                                    policy::NetworkAccess access) {
  return policy::NetworkPolicy::add_domain_rule(std::move(network), pattern, access).value();
}
// Goes through add_unix_socket_rule, whereas local_socket below also takes a Unix socket path but
// adds it as a local IPC endpoint. Choose by the policy call under test.
inline policy::NetworkPolicy socket(policy::NetworkPolicy network, const char* path,
                                    policy::NetworkAccess access) {
  return policy::NetworkPolicy::add_unix_socket_rule(std::move(network), NativeString(path), access)
      .value();
}
inline policy::NetworkPolicy local_socket(
    policy::NetworkPolicy network, const char* path,
    policy::NetworkAccess access = policy::NetworkAccess::Allow) {
  auto endpoint = policy::LocalIpcEndpoint::unix_socket(NativeString(path));
  return policy::NetworkPolicy::add_local_ipc_endpoints(std::move(network), std::move(endpoint),
                                                        access)
      .value();
}
// Adds through the same call as local_socket, but the name must first pass
// validate_named_pipe_name, and the endpoint that returns is what gets added.
inline policy::NetworkPolicy pipe(policy::NetworkPolicy network, const char* name,
                                  policy::NetworkAccess access = policy::NetworkAccess::Allow) {
  auto endpoint = policy::validate_named_pipe_name(NativeString(name)).value();
  return policy::NetworkPolicy::add_local_ipc_endpoints(std::move(network), std::move(endpoint),
                                                        access)
      .value();
}

// The path context of C:\ as root, C:\Windows\System32 as minimal path and
// the given workspace roots, with no temporary directory.
inline policy::EffectivePathContext context_of(std::vector<const char*> workspace_roots = {}) {
  auto context = policy::EffectivePathContext::add_root({}, NativeString("C:\\")).value();
  context = policy::EffectivePathContext::add_minimal_path(std::move(context),
                                                           NativeString("C:\\Windows\\System32"))
                .value();
  for (const char* root : workspace_roots)
    context =
        policy::EffectivePathContext::add_workspace_root(std::move(context), NativeString(root))
            .value();
  return context;
}

// The inputs of a composition of the policy under an unbounded ceiling.
inline LoweringInputs inputs_of(policy::SandboxPolicy requested,
                                policy::EffectivePathContext context,
                                std::optional<std::vector<NativeString>> roots = std::nullopt) {
  // Roots left out stay std::nullopt, which is a different value from an empty list; pass an empty
  // vector to get the latter. Designated initialisers must follow the order in which
  // LoweringInputs declares its members.
  return LoweringInputs{
      .policy = std::move(requested),
      .ceiling = policy::PolicyCeiling::unbounded(),
      .context = std::move(context),
      .workspace_roots = std::move(roots),
      .environment = policy::EnvironmentSpec::core(),
      .external_owner = std::nullopt,
  };
}

// Only reads the inputs, so the caller can still move them into from_launch_plan afterwards.
inline policy::ComposedSandbox compose(const LoweringInputs& inputs) {
  auto composed = policy::compose_sandbox(inputs.composition_request());
  EXPECT_TRUE(composed.has_value()) << composed.error().display();
  return std::move(composed).value();
}

// The plan of the policy in the context, completed with the program when given.
inline PreflightPlan plan_of(policy::SandboxPolicy requested, policy::EffectivePathContext context,
                             std::optional<std::string> program = "C:\\tools\\tool.exe",
                             std::optional<std::vector<NativeString>> roots = std::nullopt) {
  LoweringInputs inputs = inputs_of(std::move(requested), std::move(context), std::move(roots));
  // Must come before the next call, which moves inputs away.
  policy::ComposedSandbox composed = compose(inputs);
  auto plan = PermissionSet::from_launch_plan(std::move(inputs), composed, identity());
  EXPECT_TRUE(plan.has_value()) << plan.error().display();
  // The default is a program path, so a caller that wants the plan as from_launch_plan left it has
  // to pass std::nullopt explicitly.
  if (program) {
    auto completed = PermissionRequest::make(std::move(plan).value(), *program);
    EXPECT_TRUE(completed.has_value()) << completed.error().display();
    return std::move(completed).value();
  }
  return std::move(plan).value();
}

}  // namespace quillmere::permissions::testing
