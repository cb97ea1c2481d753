// Builders shared by the policy tests: policies, rules and compositions.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "policy/composition.h"

namespace quillmere::policy::composition_testing {

inline SandboxPolicy policy_of(FilesystemMode filesystem,
                               NetworkMode network = NetworkMode::Disabled) {
  SandboxPolicy policy;
  policy.filesystem.mode = filesystem;
  policy.network.mode = network;
  return policy;
}

inline std::vector<NativeString> paths(std::initializer_list<const char*> texts) {
  std::vector<NativeString> out;
  for (const char* text : texts) out.emplace_back(text);
  return out;
}

inline FilesystemRule selector_rule(PathSelector selector, FilesystemAccess access) {
  return FilesystemRule::make(FilesystemRuleTarget::from_selector(std::move(selector)), access)
      .value();
}

inline FilesystemRule deny_glob(const char* pattern, GlobAnchor anchor) {
  auto glob = FilesystemGlobRule::parse(NativeString(pattern), anchor).value();
  return FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(glob)),
                              FilesystemAccess::Deny)
      .value();
}

inline SandboxPolicy with_rule(SandboxPolicy policy, FilesystemRule rule) {
  policy.filesystem =
      FilesystemPolicy::add_rule(std::move(policy.filesystem), std::move(rule)).value();
  return policy;
}

// Composes and expects success.
inline ComposedSandbox compose(const SandboxPolicy& requested, const PolicyCeiling& ceiling,
                               std::optional<std::vector<NativeString>> roots = std::nullopt,
                               const EnvironmentSpec& environment = EnvironmentSpec::all()) {
  auto composed = compose_sandbox(CompositionRequest{.workspace_roots = std::move(roots),
                                                     .policy = requested,
                                                     .environment = environment,
                                                     .ceiling = ceiling});
  EXPECT_TRUE(composed.has_value()) << composed.error().display();
  return std::move(composed).value();
}

}  // namespace quillmere::policy::composition_testing
