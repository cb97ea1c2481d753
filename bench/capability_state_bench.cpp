// capabilities.json only grows until uninstall: encoding, decoding and
// validating states of 10, 1000 and 10000 entries, managed objects and
// created directories each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/capability_states.h"

namespace {

using namespace quillmere;
using namespace quillmere::windows::capability;
using bench::state_of;

void BM_Encode(benchmark::State& bench) {
  CapabilityState state = state_of(static_cast<int>(bench.range(0)));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto encoded = state.encode();
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  bench.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_Decode(benchmark::State& bench) {
  std::string document = *state_of(static_cast<int>(bench.range(0))).encode();
  for (auto _ : bench) {
    auto decoded = CapabilityState::decode(document);
    if (!decoded) std::abort();
    benchmark::DoNotOptimize(decoded);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * document.size()));
}

void BM_Validate(benchmark::State& bench) {
  CapabilityState state = state_of(static_cast<int>(bench.range(0)));
  if (auto valid = state.validate(); !valid) bench.SkipWithError(valid.error().display().c_str());
  for (auto _ : bench) {
    auto valid = state.validate();
    benchmark::DoNotOptimize(valid);
  }
}

BENCHMARK(BM_Encode)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
