// Launch overhead: the same program, the launch tests' command role exiting
// at once, run to its end by a bare process start and by a sandboxed launch
// through the installed runner. One machine is installed by the built setup
// program for the whole run. Each reports the median and 99th percentile in
// microseconds; the sandboxed launch also its stages (prepare, spawn, and the
// wait for the exit code with the output drained). The overhead runs one of
// each in every iteration and reports their difference, so that a machine
// whose load drifts during the run weighs on both sides alike; its floor is
// what no launch can do without, timed the same way. The heap growth reports
// the bytes a launch leaves allocated once its child is gone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/composition.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/standin/path_map.h"
#include "win32/testing/test_machine.h"
#include "win32/token.h"
#include "windows/bin/windows_runner/authentication.h"
#include "windows/capability/store.h"
#include "windows/launch.h"
#include "windows/launch_installation.h"

namespace quillmere::windows {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char16_t kRoleFilter[] = u"--gtest_filter=LaunchedCommand.Role";

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void add_latency_counters(benchmark::State& bench, const char* name, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const std::string prefix = name[0] ? std::string(name) + "_" : std::string();
  bench.counters[prefix + "p50_us"] = micros[micros.size() / 2];
  bench.counters[prefix + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

std::u16string role_program() {
  return win32::standin::to_windows_path(QUILLMERE_LAUNCH_ROLE_PROGRAM);
}

// The machine, installed once, and the backend over it.
struct Installed {
  win32::standin::TestMachine machine;
  std::optional<WindowsBackend> backend;
  policy::EffectivePathContext context = policy::EffectivePathContext::make();
  std::string failure;

  Installed() {
    win32::testing::set_token_elevation(true);
    auto installed = launch_testing::install_for_launch(QUILLMERE_SETUP_HELPER_PROGRAM,
                                                        QUILLMERE_COMMAND_RUNNER_PROGRAM);
    if (!installed) {
      failure = installed.error();
      return;
    }
    WindowsBackendOptions options;
    options.setup = installed->setup;
    auto created = WindowsBackend::create(std::move(options));
    if (!created) {
      failure = created.error().display();
      return;
    }
    backend.emplace(std::move(*created));
    context = installed->context;
  }
  ~Installed() {
    backend.reset();
    win32::testing::set_token_elevation(std::nullopt);
  }
};

Installed& installed() {
  static Installed machine;
  return machine;
}

std::size_t drain(const win32::Handle& pipe) {
  std::size_t total = 0;
  std::uint8_t buffer[4096];
  while (true) {
    auto got = win32::ReadFile(pipe, buffer);
    if (!got || *got == 0) return total;
    total += *got;
  }
}

struct DirectRun {
  double micros = 0;
  win32::DWORD exit_code = 0;
};

// The program started directly, its output drained, its exit awaited: the
// microseconds it took and its exit code, or why it failed.
Result<DirectRun, std::string> run_direct(const std::u16string& program,
                                          std::u16string_view arguments) {
  std::u16string line = u"\"" + program + u"\"";
  if (!arguments.empty()) line.append(u" ").append(arguments);
  auto start = Clock::now();
  win32::SecurityAttributes inherited;
  inherited.inherit_handle = true;
  auto output = win32::CreatePipe(&inherited, 0);
  if (!output) return Err(std::string("pipe failed"));
  win32::StartupInfo startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = &output->write;
  startup.hStdError = &output->write;
  auto child = win32::CreateProcessW(program, line, nullptr, nullptr, true,
                                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                     std::nullopt, startup);
  output->write = win32::Handle();
  if (!child) return Err(std::string("start failed"));
  (void)drain(output->read);
  auto state = win32::WaitForSingleObject(child->hProcess, 10000);
  auto code = win32::GetExitCodeProcess(child->hProcess);
  double micros = micros_since(start);
  if (!state || *state != WAIT_OBJECT_0 || !code) return Err(std::string("run failed"));
  return DirectRun{micros, *code};
}

// The launched program itself, started directly.
Result<double, std::string> run_bare() {
  auto ran = run_direct(role_program(), std::u16string(kRoleFilter) + u" env");
  if (!ran) return Err(std::move(ran).error());
  if (ran->exit_code != 0) return Err(std::string("run failed"));
  return ran->micros;
}

// Times `run(machine)` in every iteration: the median and 99th percentile.
template <class Run>
void time_each(benchmark::State& bench, Run run) {
  Installed& machine = installed();
  if (!machine.failure.empty()) {
    bench.SkipWithError(machine.failure.c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : bench) {
    Result<double, std::string> ran = run(machine);
    if (!ran) {
      bench.SkipWithError(ran.error().c_str());
      break;
    }
    micros.push_back(*ran);
  }
  add_latency_counters(bench, "", micros);
}

void BM_BareSpawn(benchmark::State& bench) {
  time_each(bench, [](Installed&) { return run_bare(); });
}

// The runner program started with no arguments, which it refuses at once: a
// start and an end of the installed programs with no work between. Every
// launch has two (the bootstrap and the runner) besides the command's own.
Result<double, std::string> run_runner_alone(const std::u16string& runner) {
  auto ran = run_direct(runner, u"");
  if (!ran) return Err(std::move(ran).error());
  if (ran->exit_code == 0) return Err(std::string("the runner accepted no arguments"));
  return ran->micros;
}

void BM_RunnerStartAlone(benchmark::State& bench) {
  const std::u16string runner = win32::standin::to_windows_path(QUILLMERE_COMMAND_RUNNER_PROGRAM);
  time_each(bench, [&](Installed&) { return run_runner_alone(runner); });
}

// The floor of a launch's overhead: what it must do beyond a bare start
// whatever its code. Two more process starts (the bootstrap and the runner,
// each the installed runner program, here refusing its missing arguments),
// the runner's check of its installation (the manifest and the digest of its
// own executable, the bulk of its authentication), and the one durable
// rewrite of the capability state each launch makes.
Result<double, std::string> run_floor(Installed& machine) {
  const NativeString& runner = machine.backend->runner().runner_path;
  auto start = Clock::now();
  for (int started = 0; started < 2; ++started) {
    QM_RETURN_IF_ERROR(run_runner_alone(runner.to_utf16()));
  }
  auto manifest = runner_program::verify_installed_manifest_at(runner);
  if (!manifest) return Err(manifest.error().display());
  auto locked = machine.backend->store().lock_for_mutation();
  if (!locked) return Err(locked.error().display());
  if (auto persisted = capability::CapabilityState::persist(*locked); !persisted) {
    return Err(persisted.error().display());
  }
  return micros_since(start);
}

void BM_LaunchFloor(benchmark::State& bench) { time_each(bench, run_floor); }

// The sandbox of the launches: reads C:\, writes C:\work, no network.
Result<policy::ComposedSandbox, std::string> compose_launch_sandbox() {
  policy::SandboxPolicy requested;
  for (auto [selector, access] :
       {std::pair{policy::PathSelector::of(policy::PathSelectorKind::Root),
                  policy::FilesystemAccess::Read},
        std::pair{policy::PathSelector::absolute(NativeString("C:\\work")),
                  policy::FilesystemAccess::Write}}) {
    requested.filesystem =
        policy::FilesystemPolicy::add_rule(
            std::move(requested.filesystem),
            policy::FilesystemRule::make(
                policy::FilesystemRuleTarget::from_selector(std::move(selector)), access)
                .value())
            .value();
  }
  auto composed = policy::compose_sandbox(
      policy::CompositionRequest{.workspace_roots = std::nullopt,
                                 .policy = requested,
                                 .environment = policy::EnvironmentSpec::core(),
                                 .ceiling = policy::PolicyCeiling::unbounded()});
  if (!composed) return Err(composed.error().display());
  return std::move(*composed);
}

struct LaunchTimes {
  double total = 0, prepare = 0, spawn = 0, wait = 0;  // microseconds
};

// The program launched in the sandbox and run to its end, by stage.
Result<LaunchTimes, std::string> run_sandboxed(Installed& machine,
                                               const policy::ComposedSandbox& sandbox) {
  policy::CommandSpec spec(
      policy::CommandArgv{NativeString::from_utf16(role_program()),
                          {NativeString::from_utf16(kRoleFilter), NativeString("env")}});
  spec.stdin_mode = policy::StdioMode::Null;
  spec.stderr_mode = policy::StdioMode::Null;
  LaunchTimes times;
  auto start = Clock::now();
  auto request = machine.backend->prepare(spec, sandbox, machine.context);
  if (!request) return Err(request.error().display());
  times.prepare = micros_since(start);
  auto spawned = Clock::now();
  auto child = machine.backend->spawn(std::move(*request));
  if (!child) return Err(child.error().display());
  times.spawn = micros_since(spawned);
  auto waited = Clock::now();
  if (auto output = child->take_stdout()) {
    std::uint8_t buffer[4096];
    while (true) {
      auto got = output->read(buffer);
      if (!got || *got == 0) break;
    }
  }
  auto code = child->wait();
  times.wait = micros_since(waited);
  times.total = micros_since(start);
  if (!code) return Err(code.error().display());
  if (*code != 0) return Err(std::string("nonzero exit"));
  return times;
}

// True, with the benchmark skipped, when the machine or the sandbox failed.
bool skipped(benchmark::State& bench, const Installed& machine,
             const Result<policy::ComposedSandbox, std::string>& sandbox) {
  const std::string& failure = !machine.failure.empty() ? machine.failure
                               : sandbox                ? machine.failure
                                                        : sandbox.error();
  if (failure.empty()) return false;
  bench.SkipWithError(failure.c_str());
  return true;
}

void BM_SandboxedLaunch(benchmark::State& bench) {
  Installed& machine = installed();
  auto sandbox = compose_launch_sandbox();
  if (skipped(bench, machine, sandbox)) return;
  std::vector<double> total, prepare, spawn, wait;
  for (auto _ : bench) {
    auto ran = run_sandboxed(machine, *sandbox);
    if (!ran) {
      bench.SkipWithError(ran.error().c_str());
      break;
    }
    total.push_back(ran->total);
    prepare.push_back(ran->prepare);
    spawn.push_back(ran->spawn);
    wait.push_back(ran->wait);
  }
  add_latency_counters(bench, "", total);
  add_latency_counters(bench, "prepare", prepare);
  add_latency_counters(bench, "spawn", spawn);
  add_latency_counters(bench, "wait", wait);
}

// The allocator's bytes in use (not the resident size, which the allocator
// keeps as it likes).
std::size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What the host's heap keeps of each launch once the child is released,
// after warm-up launches that fill the caches of the first ones.
void BM_HeapPerLaunch(benchmark::State& bench) {
  Installed& machine = installed();
  auto sandbox = compose_launch_sandbox();
  if (skipped(bench, machine, sandbox)) return;
  constexpr int kWarmUp = 20;
  int launches = 0;
  std::size_t before = 0;
  for (auto _ : bench) {
    if (launches == kWarmUp) before = heap_in_use();
    auto ran = run_sandboxed(machine, *sandbox);
    if (!ran) {
      bench.SkipWithError(ran.error().c_str());
      return;
    }
    ++launches;
  }
  const double counted = launches - kWarmUp;
  if (counted > 0) {
    bench.counters["heap_bytes_per_launch"] =
        (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / counted;
  }
}

// A bare start, a sandboxed launch and the floor in every iteration: the
// overhead is the sandboxed one's time less the bare one's, and the floor
// beside it (floor_p50_us, floor_p99_us) went through the same drift of the
// machine's load as it did. The first iterations of a run are slower in all
// three (a quarter to a half on an idle machine, and the launch's share the
// most of it in time), which made the 99th percentile of thirty theirs: a
// few uncounted ones go first.
void BM_LaunchOverhead(benchmark::State& bench) {
  Installed& machine = installed();
  auto sandbox = compose_launch_sandbox();
  if (skipped(bench, machine, sandbox)) return;
  constexpr int kWarmUp = 3;
  for (int warm = 0; warm < kWarmUp; ++warm) {
    auto bare = run_bare();
    auto sandboxed = run_sandboxed(machine, *sandbox);
    auto least = run_floor(machine);
    if (!bare || !sandboxed || !least) {
      bench.SkipWithError(!bare        ? bare.error().c_str()
                          : !sandboxed ? sandboxed.error().c_str()
                                       : least.error().c_str());
      return;
    }
  }
  std::vector<double> overhead, floor;
  for (auto _ : bench) {
    auto bare = run_bare();
    if (!bare) {
      bench.SkipWithError(bare.error().c_str());
      break;
    }
    auto sandboxed = run_sandboxed(machine, *sandbox);
    if (!sandboxed) {
      bench.SkipWithError(sandboxed.error().c_str());
      break;
    }
    auto least = run_floor(machine);
    if (!least) {
      bench.SkipWithError(least.error().c_str());
      break;
    }
    overhead.push_back(sandboxed->total - *bare);
    floor.push_back(*least);
  }
  add_latency_counters(bench, "", overhead);
  add_latency_counters(bench, "floor", floor);
}

BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_RunnerStartAlone)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SandboxedLaunch)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LaunchFloor)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LaunchOverhead)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_HeapPerLaunch)->Unit(benchmark::kMillisecond)->Iterations(220);

}  // namespace
}  // namespace quillmere::windows
