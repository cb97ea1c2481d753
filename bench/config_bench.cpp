// Resolving a profile at the end of a 50-profile inheritance chain.
#include <benchmark/benchmark.h>

#include <string>

#include "config/resolve.h"

namespace quillmere::config {
namespace {

std::string chain_document(int length) {
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += "[profiles.p" + std::to_string(i) + "]\n";
    if (i > 0) text += "inherits = ['p" + std::to_string(i - 1) + "']\n";
    text += "[profiles.p" + std::to_string(i) + ".workspace_roots]\n'C:\\w" + std::to_string(i) +
            "' = true\n";
    text += "[[profiles.p" + std::to_string(i) +
            ".filesystem.rules]]\ntarget = 'workspace'\npath = 'src" + std::to_string(i % 7) +
            "'\naccess = 'write'\n";
    text += "[[profiles.p" + std::to_string(i) + ".network.domains]]\npattern = 'h" +
            std::to_string(i % 5) + ".example.com'\naccess = 'allow'\n";
    text += "[profiles.p" + std::to_string(i) +
            ".command]\nprogram = 'tool'\nenvironment.set = { V" + std::to_string(i % 9) +
            " = 'x' }\n";
  }
  return text;
}

void BM_ResolveChain50(benchmark::State& state) {
  auto config = parse_config(chain_document(50));
  for (auto _ : state) benchmark::DoNotOptimize(resolve_named(*config, "p49", Platform::Windows));
}
BENCHMARK(BM_ResolveChain50);

void BM_ParseChain50(benchmark::State& state) {
  std::string text = chain_document(50);
  for (auto _ : state) benchmark::DoNotOptimize(parse_config(text));
}
BENCHMARK(BM_ParseChain50);

}  // namespace
}  // namespace quillmere::config
