// capabilities.json only grows until uninstall: encoding, decoding and
// validating states of 10, 1000 and 10000 entries, managed objects and
// created directories each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "windows/capability/state.h"

namespace {

using namespace quillmere;
using namespace quillmere::windows::capability;

PersistedFileIdentity identity_of(std::uint64_t n) {
  PersistedFileIdentity id{n >> 32, {}};
  for (std::size_t i = 0; i < 8; ++i) id.file_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// A valid state: names numbered with fixed width, so list order is key order.
CapabilityState state_of(int n) {
  CapabilityState state;
  state.namespace_sid = "S-1-5-21-1111111111-2222222222-3333333333-444444444";
  PersistedDacl original{{2, 0, 8, 0, 0, 0, 0, 0}, false};
  PersistedDacl current{{2, 0, 8, 0, 0, 0, 0, 0}, true};
  char name[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "%06d", i);
    state.entries.push_back({std::string(64, 'c'), CapabilityRole::WriteRoot,
                             NativeString(std::string("C:\\work\\root") + name),
                             state.namespace_sid + "-" + std::to_string(1000 + i)});
    state.acl_objects.push_back({NativeString(std::string("C:\\work\\tree\\file") + name),
                                 identity_of(static_cast<std::uint64_t>(i)), original, current,
                                 std::nullopt});
    std::string directory = std::string("C:\\work\\made\\dir") + name;
    MarkerNonce nonce{};
    nonce.fill(7);
    state.materialized_objects.push_back(
        {NativeString(directory), identity_of(1'000'000 + i), current,
         NativeString(directory + "\\.quillmere-materialized-path"), identity_of(2'000'000 + i),
         original, nonce});
  }
  return state;
}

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
