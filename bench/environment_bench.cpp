// The cost of deriving a command's environment from an input of 1000
// variables.
#include <benchmark/benchmark.h>

#include <string>

#include "policy/environment.h"

namespace quillmere::policy {
namespace {

Environment input_of(int count) {
  Environment input{{}, EnvironmentBase::All};
  for (int i = 0; i < count; ++i) {
    // A mix of ASCII and non-ASCII names, some differing only in case.
    std::string name = (i % 10 == 0  ? "\u00c9T\u00c9_"
                        : i % 7 == 0 ? "path_"
                                     : "VAR_") +
                       std::to_string(i);
    input.variables.emplace(NativeString(name),
                            NativeString("C:\\Program Files\\tool\\bin;" + name));
  }
  return input;
}

EnvironmentSpec filtered_spec() {
  auto spec = EnvironmentSpec::all();
  spec = EnvironmentSpec::add_filter(std::move(spec), "VAR_1*", EnvironmentFilterAction::Exclude)
             .value();
  spec =
      EnvironmentSpec::add_filter(std::move(spec), "*_*", EnvironmentFilterAction::Include).value();
  spec = EnvironmentSpec::add_filter(std::move(spec), "\u00e9t\u00e9_?*",
                                     EnvironmentFilterAction::Include)
             .value();
  for (int i = 0; i < 50; ++i)
    spec = EnvironmentSpec::set(std::move(spec), NativeString("var_" + std::to_string(i * 3)),
                                NativeString("override"))
               .value();
  spec = EnvironmentSpec::remove(std::move(spec), NativeString("PATH_7")).value();
  return spec;
}

void BM_ApplyPlain(benchmark::State& state) {
  const Environment input = input_of(static_cast<int>(state.range(0)));
  const auto spec = EnvironmentSpec::all();
  for (auto _ : state) {
    auto result = spec.apply(input);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ApplyPlain)->Arg(1000);

void BM_ApplyFiltersAndOverrides(benchmark::State& state) {
  const Environment input = input_of(static_cast<int>(state.range(0)));
  const auto spec = filtered_spec();
  for (auto _ : state) {
    auto result = spec.apply(input);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ApplyFiltersAndOverrides)->Arg(1000);

void BM_EnvironmentKey(benchmark::State& state) {
  const Environment input = input_of(1000);
  for (auto _ : state)
    for (const auto& [name, value] : input.variables)
      benchmark::DoNotOptimize(EnvironmentName::key(name));
}
BENCHMARK(BM_EnvironmentKey);

}  // namespace
}  // namespace quillmere::policy
