// The cost of judging one path under a compiled filesystem policy, by number
// of rules and by depth of the path. It should grow linearly with the rules.
#include <benchmark/benchmark.h>

#include <string>

#include "policy/filesystem.h"

namespace quillmere::policy {
namespace {

// A mix like a real profile: absolute and workspace grants, read-only
// subpaths, and a workspace deny glob every tenth rule.
CompiledFilesystemPolicy policy_with(int rule_count) {
  FilesystemPolicy policy = FilesystemPolicy::default_protected_paths();
  for (int i = 0; i < rule_count; ++i) {
    std::string n = std::to_string(i);
    FilesystemRule rule;
    if (i % 10 == 9) {
      auto glob = FilesystemGlobRule::parse(NativeString("**\\*.k" + n), GlobAnchor::Workspace);
      rule = *FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(*glob)),
                                   FilesystemAccess::Deny);
    } else if (i % 3 == 0) {
      rule = *FilesystemRule::make(
          FilesystemRuleTarget::from_selector(*workspace_relative_path(NativeString("p" + n))),
          FilesystemAccess::Read);
    } else {
      rule = *FilesystemRule::make(
          FilesystemRuleTarget::from_selector(PathSelector::absolute(NativeString("C:\\w\\d" + n))),
          FilesystemAccess::Write);
      if (i % 4 == 1)
        rule = *FilesystemRule::add_read_only_subpath(
            std::move(rule), PathSelector::absolute(NativeString("C:\\w\\d" + n + "\\ro")));
    }
    policy = *FilesystemPolicy::add_rule(std::move(policy), std::move(rule));
  }
  policy = *FilesystemPolicy::add_rule(
      std::move(policy),
      *FilesystemRule::make(FilesystemRuleTarget::from_selector(current_relative_path()),
                            FilesystemAccess::Write));
  return *CompiledFilesystemPolicy::compile(policy);
}

void BM_Evaluate(benchmark::State& state) {
  const auto policy = policy_with(static_cast<int>(state.range(0)));
  auto context = *EffectivePathContext::add_workspace_root(
      *EffectivePathContext::add_root(EffectivePathContext::make(), NativeString("C:\\")),
      NativeString("C:\\w"));
  // Below the first write rule, so every rule is examined and none denies.
  std::string text = "C:\\w\\d1";
  for (int64_t i = 2; i < state.range(1); ++i) text += "\\Segment" + std::to_string(i);
  text += "\\file.txt";
  const NativeString path(text);
  for (auto _ : state) {
    auto decision = policy.evaluate(path, context);
    benchmark::DoNotOptimize(decision);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Evaluate)->ArgsProduct({{10, 100, 1000}, {5, 50}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere::policy
