// One-shot SHA-256 of 1 KB (a request's digest), beside OpenSSL's own
// one-shot EVP_Digest.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "base/sha256.h"

namespace {

void BM_Sha256OneShot(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'q');
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256OneShot)->Arg(1024);

void BM_EvpDigest(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'q');
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EvpDigest)->Arg(1024);

}  // namespace
