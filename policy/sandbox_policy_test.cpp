/*
 * Checks that a policy wrong in both parts reports the filesystem error, from the check and from
 * compile alike, and that a valid policy yields both compiled parts.
 */
#include "policy/sandbox_policy.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

// Local network access under External mode is the one setting that breaks the network rule; the
// filesystem part stays at its defaults, which pass.
SandboxPolicy external_network_with_local_access() {
  SandboxPolicy policy;
  policy.network.mode = NetworkMode::External;
  policy.network.local_network_access = LocalNetworkAccess::Allow;
  return policy;
}

TEST(SandboxPolicy, ChecksTheFilesystemPartFirst) {
  const auto network_error =
      PolicyError::invalid_rule("external network policies cannot contain local settings");
  SandboxPolicy policy = external_network_with_local_access();
  EXPECT_EQ(policy.check_local_settings().error(), network_error);
  EXPECT_EQ(SandboxPolicy::compile(policy).error(), network_error);

  // The network part stays wrong while the filesystem part becomes wrong too, so the change of
  // error shows which is looked at first.
  policy.filesystem = FilesystemPolicy::default_protected_paths();
  policy.filesystem.mode = FilesystemMode::External;
  const auto filesystem_error = PolicyError::invalid_rule(
      "unrestricted and external filesystem policies cannot contain local settings");
  EXPECT_EQ(policy.check_local_settings().error(), filesystem_error);
  EXPECT_EQ(SandboxPolicy::compile(policy).error(), filesystem_error);
}

TEST(SandboxPolicy, CompilesBothParts) {
  SandboxPolicy policy;
  policy.filesystem = FilesystemPolicy::default_protected_paths();
  policy.network.mode = NetworkMode::Enabled;
  policy.network.domain_mode = DomainMode::Restricted;
  // add_domain_rule takes the policy over and returns the extended one, hence the move and the
  // assignment back.
  policy.network = *NetworkPolicy::add_domain_rule(std::move(policy.network), "example.com",
                                                   NetworkAccess::Allow);
  policy.network = *NetworkPolicy::add_domain_rule(std::move(policy.network), "EXAMPLE.com",
                                                   NetworkAccess::Deny);
  EXPECT_TRUE(policy.check_local_settings());
  auto compiled = SandboxPolicy::compile(policy);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->filesystem.protected_paths.size(), 1u);
  // `example.com` and `EXAMPLE.com` are one host, so the two rules compile into one, and its
  // answer is Deny.
  ASSERT_EQ(compiled->network.domain_rules.size(), 1u);
  EXPECT_EQ(compiled->network.evaluate_host("example.com"), NetworkDecision::Deny);
}

}  // namespace
}  // namespace quillmere::policy
