// Runs a fuzz target without libFuzzer: seeds from files named on the command
// line, then a fixed number of generated inputs (mutated seeds and random
// bytes from a fixed seed), so the run is repeatable in CI.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional per-target dictionary of interesting fragments.
extern "C" __attribute__((weak)) const char* const* quillmere_fuzz_dictionary();

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> fragments;
  if (quillmere_fuzz_dictionary) {
    for (auto entry = quillmere_fuzz_dictionary(); *entry; ++entry) fragments.emplace_back(*entry);
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& seed : corpus)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());

  std::mt19937_64 random(0x5eed);
  for (long run = 0; run < runs; ++run) {
    std::string input = corpus[random() % corpus.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
      switch (random() % 4) {
        case 0:
          input.insert(at, 1, static_cast<char>(random()));
          break;
        case 1:
          if (!input.empty() && at < input.size()) input.erase(at, 1 + random() % 4);
          break;
        case 2:
          if (!fragments.empty())
            input.insert(at, fragments[random() % fragments.size()]);
          else
            input.insert(at, 1, static_cast<char>(0x20 + random() % 0x60));
          break;
        default:
          if (at < input.size()) input[at] = static_cast<char>(random());
          break;
      }
    }
    if (random() % 16 == 0) corpus.push_back(input);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  return 0;
}
