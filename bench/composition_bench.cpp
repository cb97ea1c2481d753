// The cost of the two questions a backend asks of a composed sandbox for
// every launch: the access of a path, asked of both sides, and the
// command's environment, derived from an input of 1000 variables.
#include <benchmark/benchmark.h>

#include <string>

#include "policy/backend_preparation.h"
#include "policy/composition.h"

namespace quillmere::policy {
namespace {

FilesystemRule rule(PathSelector selector, FilesystemAccess access) {
  return FilesystemRule::make(FilesystemRuleTarget::from_selector(std::move(selector)), access)
      .value();
}

SandboxPolicy policy_with(FilesystemAccess workspace_access) {
  SandboxPolicy policy;
  policy.filesystem = FilesystemPolicy::default_protected_paths();
  auto write = rule(current_relative_path(), workspace_access);
  if (workspace_access == FilesystemAccess::Write)
    write = FilesystemRule::add_read_only_subpath(
                std::move(write), workspace_relative_path(NativeString("docs")).value())
                .value();
  policy.filesystem =
      FilesystemPolicy::add_rule(std::move(policy.filesystem), std::move(write)).value();
  policy.filesystem = FilesystemPolicy::add_rule(
                          std::move(policy.filesystem),
                          rule(PathSelector::of(PathSelectorKind::Minimal), FilesystemAccess::Read))
                          .value();
  auto glob = FilesystemGlobRule::parse(NativeString("**\\*.pem"), GlobAnchor::Workspace).value();
  policy.filesystem = FilesystemPolicy::add_rule(
                          std::move(policy.filesystem),
                          FilesystemRule::make(FilesystemRuleTarget::from_glob(std::move(glob)),
                                               FilesystemAccess::Deny)
                              .value())
                          .value();
  return policy;
}

EnvironmentSpec spec_with(const char* exclude, int overrides) {
  auto spec =
      EnvironmentSpec::add_filter(EnvironmentSpec::all(), exclude, EnvironmentFilterAction::Exclude)
          .value();
  for (int i = 0; i < overrides; ++i)
    spec = EnvironmentSpec::set(std::move(spec), NativeString("var_" + std::to_string(i * 7)),
                                NativeString("v"))
               .value();
  return spec;
}

struct Fixture {
  SandboxPolicy requested = policy_with(FilesystemAccess::Write);
  EnvironmentSpec requested_environment = spec_with("VAR_1*", 30);
  PolicyCeiling ceiling{.policy = policy_with(FilesystemAccess::Read),
                        .workspace_roots = std::vector<NativeString>{NativeString("C:\\")},
                        .environment = spec_with("SECRET_*", 10)};
  ComposedSandbox sandbox =
      compose_sandbox(
          CompositionRequest{.workspace_roots = std::vector<NativeString>{NativeString("C:\\w")},
                             .policy = requested,
                             .environment = requested_environment,
                             .ceiling = ceiling})
          .value();
};

void BM_EvaluatePath(benchmark::State& state) {
  Fixture fixture;
  EffectivePathContext runtime = EffectivePathContext::make();
  runtime = EffectivePathContext::add_minimal_path(std::move(runtime), NativeString("C:\\Windows"))
                .value();
  const SandboxPathContext context = backend_path_context(fixture.sandbox, runtime).value();
  const NativeString paths[] = {
      NativeString("C:\\w\\src\\module\\file.cpp"), NativeString("C:\\w\\docs\\a.md"),
      NativeString("C:\\w\\keys\\server.pem"), NativeString("C:\\Windows\\System32\\x.dll"),
      NativeString("D:\\elsewhere\\file")};
  for (auto _ : state)
    for (const NativeString& path : paths)
      benchmark::DoNotOptimize(fixture.sandbox.evaluate_path(path, context));
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_EvaluatePath);

void BM_ComposeEnvironment(benchmark::State& state) {
  Fixture fixture;
  Environment input{{}, EnvironmentBase::All};
  for (int i = 0; i < state.range(0); ++i) {
    std::string name = (i % 10 == 0 ? "SECRET_" : i % 7 == 0 ? "var_" : "VAR_") + std::to_string(i);
    input.variables.emplace(NativeString(name),
                            NativeString("C:\\Program Files\\tool\\bin;" + name));
  }
  for (auto _ : state) {
    auto result = fixture.sandbox.compose_environment(input);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ComposeEnvironment)->Arg(1000);

}  // namespace
}  // namespace quillmere::policy
