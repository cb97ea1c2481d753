// Parsing speed of the TOML parser on generated profile sets (about 10 KB
// and 1 MB), beside toml++ on the same texts when its header is installed.
#include <benchmark/benchmark.h>

#include <string>

#include "config/toml.h"

// QUILLMERE_BENCH_TOMLPP: set by bench/CMakeLists.txt where toml++ is installed.
#ifdef QUILLMERE_BENCH_TOMLPP
#include <toml++/toml.h>
#endif

namespace {

// A profile set in the configuration's shape, repeated to `size` bytes.
std::string profile_set(std::size_t size) {
  std::string text = "default_profile = \"p0\"\n\n";
  for (int i = 0; text.size() < size; ++i) {
    std::string name = "p" + std::to_string(i);
    text += "[profiles." + name + "]\n";
    text += "description = \"Profile number " + std::to_string(i) + " for the build tools\"\n";
    if (i > 0) text += "inherits = [\"p" + std::to_string(i - 1) + "\", 'base']\n";
    text += "workspace_roots = { 'C:\\work\\repo" + std::to_string(i) +
            "' = true, \"D:\\\\data\" = false }\n\n";
    text += "[profiles." + name + ".filesystem]\n";
    text += "mode = \"restricted\"\nglob_scan_max_depth = 8\n";
    text += "additional_protected_paths = ['C:\\secrets', 'C:\\keys\\*.pem']\n";
    text += "rules = [\n";
    text += "  { target = 'workspace', path = 'src', access = 'write' },\n";
    text += "  { target = \"absolute\", path = 'C:\\tools\\bin', access = 'read' },  # tools\n";
    text += "  { target = { tmpdir = {} }, access = 'write' },\n";
    text += "]\n\n";
    text += "[profiles." + name + ".network]\n";
    text += "mode = 'restricted'\n";
    text +=
        "domains = [{ pattern = '*.example.com', access = 'allow' }, { pattern = 'evil.test', "
        "access = 'deny' }]\n";
    text += "gateway.connect_timeout_ms = 15_000\ngateway.relay_byte_limit = 1073741824\n\n";
    text += "[profiles." + name + ".command]\n";
    text += "program = 'C:\\Program Files\\Tool\\tool.exe'\n";
    text += "args = [\"--verbose\", \"--jobs\", \"8\", '''--define=x\"y''']\n";
    text += "working_directory = \"C:\\\\work\\\\repo\"\n";
    text += "timeout = { mode = 'limit', milliseconds = 600000 }\n";
    text +=
        "environment.inherit = 'core'\nenvironment.set = { RUST_LOG = 'info', HOME = "
        "'C:\\Users\\me' }\n\n";
    text += "[profiles." + name + ".approval]\n";
    text +=
        "mode = \"preflight\"\ntimeout_ms = 30000\non_timeout = 'deny'\npersistence = 'session'\n";
    text +=
        "\n[profiles." + name + ".platforms.windows]\ndescription = \"\"\"Windows\nonly\"\"\"\n\n";
  }
  return text;
}

const std::string& document(std::size_t size) {
  static const std::string small = profile_set(10 * 1024);
  static const std::string large = profile_set(1024 * 1024);
  return size == 10 ? small : large;
}

void Quillmere(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = quillmere::config::toml::parse(text);
    if (!parsed) state.SkipWithError(parsed.error().display().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Quillmere)->Arg(10)->Arg(1024)->Unit(benchmark::kMicrosecond);

#ifdef QUILLMERE_BENCH_TOMLPP
void TomlPlusPlus(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    toml::table parsed = toml::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TomlPlusPlus)->Arg(10)->Arg(1024)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
