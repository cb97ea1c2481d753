// Native path keys and containment on typical and deep paths.
#include <benchmark/benchmark.h>

#include "policy/path.h"

namespace quillmere::policy {
namespace {

NativeString deep_path(int depth, const char* start) {
  std::string text = start;
  // Depth 3 appends Component0 to Component2 to the start, so paths built with different depths
  // share their leading components.
  for (int i = 0; i < depth; ++i) text += "\\Component" + std::to_string(i);
  return NativeString(text);
}

void BM_NativePathKey(benchmark::State& state) {
  NativeString path = deep_path(static_cast<int>(state.range(0)), "C:\\Users\\Developer");
  for (auto _ : state) benchmark::DoNotOptimize(native_path_key(path));
}
BENCHMARK(BM_NativePathKey)->Arg(3)->Arg(50);

void BM_NativePathKeyNonAscii(benchmark::State& state) {
  // The escapes are the UTF-8 bytes of É, ΣΥΝ and ß. A hex escape takes in every hex digit after
  // it, so a name where a letter from a to f follows one needs a split literal.
  NativeString path(
      std::string("C:\\Users\\\xC3\x89lodie\\\xCE\xA3\xCE\xA5\xCE\x9D\\Projekt\xC3\x9F"));
  for (auto _ : state) benchmark::DoNotOptimize(native_path_key(path));
}
BENCHMARK(BM_NativePathKeyNonAscii);

void BM_NativePathStartsWith(benchmark::State& state) {
  int depth = static_cast<int>(state.range(0));
  NativeString path = deep_path(depth, "\\\\?\\C:\\Users\\Developer");
  // Half the depth, 25 of 50, makes base an ancestor of path, while prefix, case and slashes
  // differ, so a plain text comparison would not find it.
  NativeString base = deep_path(depth / 2, "c:/users/developer");
  for (auto _ : state) benchmark::DoNotOptimize(native_path_starts_with(path, base));
}
BENCHMARK(BM_NativePathStartsWith)->Arg(3)->Arg(50);

}  // namespace
}  // namespace quillmere::policy
