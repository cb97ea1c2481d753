// The cost of encoding a command's environment as a Windows environment
// block: a key per name (full lower-case mapping per character) and the sort
// by key.
#include <benchmark/benchmark.h>

#include <string>

#include "windows/command_environment.h"

namespace quillmere::windows {
namespace {

EnvironmentMap variables_of(int count) {
  EnvironmentMap map;
  for (int i = 0; i < count; ++i) {
    // A mix of ASCII and non-ASCII names.
    std::string name = (i % 10 == 0  ? "\u00c9T\u00c9_"
                        : i % 7 == 0 ? "path_"
                                     : "VAR_") +
                       std::to_string(i);
    map.emplace(NativeString(name), NativeString("C:\\Program Files\\tool\\bin;" + name));
  }
  return map;
}

void BM_EnvironmentBlock(benchmark::State& state) {
  const EnvironmentMap map = variables_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto block = check_environment_entries(map);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvironmentBlock)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere::windows
