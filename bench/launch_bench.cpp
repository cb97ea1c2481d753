// Launch overhead: the same program, the launch tests' command role exiting
// at once, run to its end by a bare process start and by a sandboxed launch
// through the installed runner. One machine is installed by the built setup
// program for the whole run. Each reports the median and 99th percentile in
// microseconds; the sandboxed launch also its stages (prepare, spawn, and the
// wait for the exit code with the output drained).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/native_string.h"
#include "policy/composition.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/standin/path_map.h"
#include "win32/standin/test_machine.h"
#include "win32/token.h"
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

// The program started directly, its output drained, its exit awaited.
void BM_BareSpawn(benchmark::State& bench) {
  Installed& machine = installed();
  if (!machine.failure.empty()) {
    bench.SkipWithError(machine.failure.c_str());
    return;
  }
  const std::u16string program = role_program();
  const std::u16string line = u"\"" + program + u"\" " + kRoleFilter + u" env";
  std::vector<double> micros;
  for (auto _ : bench) {
    auto start = Clock::now();
    win32::SecurityAttributes inherited;
    inherited.inherit_handle = true;
    auto output = win32::CreatePipe(&inherited, 0);
    if (!output) {
      bench.SkipWithError("pipe failed");
      break;
    }
    win32::StartupInfo startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = &output->write;
    startup.hStdError = &output->write;
    auto child = win32::CreateProcessW(program, line, nullptr, nullptr, true,
                                       CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                       std::nullopt, startup);
    output->write = win32::Handle();
    if (!child) {
      bench.SkipWithError("start failed");
      break;
    }
    (void)drain(output->read);
    auto state = win32::WaitForSingleObject(child->hProcess, 10000);
    auto code = win32::GetExitCodeProcess(child->hProcess);
    micros.push_back(micros_since(start));
    if (!state || *state != WAIT_OBJECT_0 || !code || *code != 0) {
      bench.SkipWithError("run failed");
      break;
    }
  }
  add_latency_counters(bench, "", micros);
}

// The same program launched in the sandbox: reads C:\, writes C:\work, no
// network.
void BM_SandboxedLaunch(benchmark::State& bench) {
  Installed& machine = installed();
  if (!machine.failure.empty()) {
    bench.SkipWithError(machine.failure.c_str());
    return;
  }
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
  if (!composed) {
    bench.SkipWithError(composed.error().display().c_str());
    return;
  }
  const policy::ComposedSandbox& sandbox = *composed;
  policy::CommandSpec spec(
      policy::CommandArgv{NativeString::from_utf16(role_program()),
                          {NativeString::from_utf16(kRoleFilter), NativeString("env")}});
  spec.stdin_mode = policy::StdioMode::Null;
  spec.stderr_mode = policy::StdioMode::Null;
  std::vector<double> total, prepare, spawn, wait;
  for (auto _ : bench) {
    auto start = Clock::now();
    auto request = machine.backend->prepare(spec, sandbox, machine.context);
    if (!request) {
      bench.SkipWithError(request.error().display().c_str());
      break;
    }
    prepare.push_back(micros_since(start));
    auto spawned = Clock::now();
    auto child = machine.backend->spawn(std::move(*request));
    if (!child) {
      bench.SkipWithError(child.error().display().c_str());
      break;
    }
    spawn.push_back(micros_since(spawned));
    auto waited = Clock::now();
    if (auto output = child->take_stdout()) {
      std::uint8_t buffer[4096];
      while (true) {
        auto got = output->read(buffer);
        if (!got || *got == 0) break;
      }
    }
    auto code = child->wait();
    wait.push_back(micros_since(waited));
    total.push_back(micros_since(start));
    if (!code || *code != 0) {
      bench.SkipWithError(code ? "nonzero exit" : code.error().display().c_str());
      break;
    }
  }
  add_latency_counters(bench, "", total);
  add_latency_counters(bench, "prepare", prepare);
  add_latency_counters(bench, "spawn", spawn);
  add_latency_counters(bench, "wait", wait);
}

BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SandboxedLaunch)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace quillmere::windows
