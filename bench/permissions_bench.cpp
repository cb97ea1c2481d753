// The permission request of a profile with up to 1000 filesystem rules:
// collecting its capabilities and streaming its JSON into the digest, as
// every permission_request call and every preflight runtime build does. The
// collection must stay near-linear in the number of rules.
#include <benchmark/benchmark.h>

#include <string>

#include "base/sha256.h"
#include "permissions/launch_plan.h"
#include "permissions/request.h"

namespace quillmere::permissions {
namespace {

using policy::FilesystemAccess;
using policy::FilesystemRule;
using policy::PathSelector;

FilesystemRule rule_of(PathSelector selector, FilesystemAccess access) {
  return FilesystemRule::make(policy::FilesystemRuleTarget::from_selector(std::move(selector)),
                              access)
      .value();
}

// Rules in descending path order, the worst case for keeping a list sorted
// as it grows; every fourth a write rule with a read-only subpath, every
// tenth a workspace rule reaching both roots.
policy::SandboxPolicy policy_with_rules(int count) {
  policy::SandboxPolicy sandbox;
  sandbox.filesystem = policy::FilesystemPolicy::default_protected_paths();
  for (int i = count; i-- > 0;) {
    std::string name = "C:\\data\\project" + std::to_string(i);
    auto absolute = PathSelector::absolute(NativeString(name));
    FilesystemRule rule;
    if (i % 10 == 0) {
      auto relative =
          policy::workspace_relative_path(NativeString("module" + std::to_string(i))).value();
      rule = rule_of(std::move(relative), FilesystemAccess::Read);
    } else if (i % 4 == 0) {
      rule = rule_of(std::move(absolute), FilesystemAccess::Write);
      auto config = PathSelector::absolute(NativeString(name + "\\.cfg"));
      rule = FilesystemRule::add_read_only_subpath(std::move(rule), std::move(config)).value();
    } else {
      rule = rule_of(std::move(absolute), FilesystemAccess::Read);
    }
    sandbox.filesystem =
        policy::FilesystemPolicy::add_rule(std::move(sandbox.filesystem), std::move(rule)).value();
  }
  return sandbox;
}

void BM_RequestAndDigest(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  policy::SandboxPolicy sandbox = policy_with_rules(rules);
  auto context = policy::EffectivePathContext::add_root({}, NativeString("C:\\")).value();
  context = policy::EffectivePathContext::add_workspace_root(std::move(context),
                                                             NativeString("C:\\work\\a"))
                .value();
  context = policy::EffectivePathContext::add_workspace_root(std::move(context),
                                                             NativeString("C:\\work\\b"))
                .value();
  ToolIdentity identity{
      "quillmere-python",      "0.5.0", sha256_hex("quillmere-python"), sha256_hex("config"),
      TargetPlatform::Windows, "x86_64"};
  for (auto _ : state) {
    auto request = collect_request_capabilities(sandbox, context, identity);
    benchmark::DoNotOptimize(request->digest());
  }
  state.SetComplexityN(rules);
}
BENCHMARK(BM_RequestAndDigest)->RangeMultiplier(10)->Range(10, 1000)->Complexity(benchmark::oNLogN);

}  // namespace
}  // namespace quillmere::permissions
