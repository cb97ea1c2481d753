// The capability state's whole mutation cycle (lock byte 0, read, decode,
// validate, encode, create the replacement, write, flush, replace, re-read,
// compare, release) at 10, 1000 and 10000 entries, managed objects and
// created directories, on tmpfs (/dev/shm) and on disk (/tmp); and byte 0
// under contention from several threads and several processes, where a
// waiter retries every 10 ms, so its waits come in steps of 10 ms. The
// contention figures give throughput and the median and 99th percentile of
// one cycle's latency as counters.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/capability_states.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/standin/machine_root.h"
#include "windows/capability/store.h"
#include "windows/setup/current_user.h"

namespace {

using namespace quillmere;
using namespace quillmere::windows::capability;
using Clock = std::chrono::steady_clock;
using quillmere::windows::capability::bench::state_of;

const NativeString kStateDirectory("C:\\ProgramData\\q");

// A machine root below `parent` with a provisioned state directory holding
// a state of `entries`; removed with the object.
class Installation {
 public:
  Installation(const std::string& parent, int entries) {
    std::string pattern = parent + "/qm-bench-XXXXXX";
    root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    ::setenv(win32::standin::kMachineRootVariable, root_.c_str(), 1);
    owner_ = windows::current_user_sid().value();
    (void)win32::create_directory_all(kStateDirectory.to_utf16());
    store_.emplace(kStateDirectory, owner_);
    write_protected(store_->lock_path(), "");
    write_protected(store_->state_path(), *state_of(entries).encode());
  }
  ~Installation() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const CapabilityStore& store() const { return *store_; }

 private:
  void write_protected(const NativeString& path, const std::string& bytes) const {
    win32::SecurityAttributes attributes;
    attributes.security_descriptor =
        win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            utf8_to_utf16("O:" + owner_ + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + owner_ + ")"),
            SDDL_REVISION_1)
            .value();
    auto file = win32::CreateFileW(path.to_utf16(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL)
                    .value();
    if (!bytes.empty())
      (void)win32::WriteFile(
          file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  std::string root_;
  std::string owner_;
  std::optional<CapabilityStore> store_;
};

bool cycle(const CapabilityStore& store) {
  auto locked = store.lock_for_mutation();
  if (!locked) return false;
  bool persisted = CapabilityState::persist(*locked).has_value();
  std::move(*locked).release();
  return persisted;
}

void BM_MutationCycle(benchmark::State& bench) {
  Installation installation(bench.range(1) ? "/dev/shm" : "/tmp", static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    if (!cycle(installation.store())) {
      bench.SkipWithError("cycle failed");
      break;
    }
  }
  bench.SetLabel(bench.range(1) ? "tmpfs" : "disk");
}

// The median and 99th percentile of one cycle, averaged over the threads.
void add_latency_counters(benchmark::State& bench, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  using benchmark::Counter;
  bench.counters["p50_us"] = Counter(micros[micros.size() / 2], Counter::kAvgThreads);
  bench.counters["p99_us"] =
      Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], Counter::kAvgThreads);
}

// One persisting transition under a held lock (a first launch makes two for
// every object it writes: the journal, then its resolution), as the state
// grows. Iterations alternate the begin of an ACL mutation on a new object
// and its resolution back to the state before it.
void BM_PersistingTransition(benchmark::State& bench) {
  Installation installation("/dev/shm", static_cast<int>(bench.range(0)));
  auto locked = installation.store().lock_for_mutation();
  if (!locked) {
    bench.SkipWithError("lock failed");
    return;
  }
  const NativeString path("C:\\work\\zzz");
  const PersistedFileIdentity id = bench::identity_of(99'000'000);
  const PersistedDacl before{{2, 0, 8, 0, 0, 0, 0, 0}, false};
  const PersistedDacl after{{2, 0, 8, 0, 0, 0, 0, 0}, true};
  bool begun = false;
  for (auto _ : bench) {
    bool ok = begun ? CapabilityState::resolve_acl_mutation(*locked, id, before).has_value()
                    : CapabilityState::begin_acl_mutation_unlinked(*locked, path, id, before, after)
                          .has_value();
    if (!ok) {
      bench.SkipWithError("transition failed");
      break;
    }
    begun = !begun;
  }
  bench.SetItemsProcessed(bench.iterations());
}

// Threads of one process, each with its own lock file handle per cycle.
void BM_ContentionThreads(benchmark::State& bench) {
  static std::optional<Installation> installation;
  if (bench.thread_index() == 0) installation.emplace("/dev/shm", 10);
  std::vector<double> micros;
  for (auto _ : bench) {
    auto start = Clock::now();
    if (!cycle(installation->store())) bench.SkipWithError("cycle failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  bench.SetItemsProcessed(bench.iterations());
  add_latency_counters(bench, micros);
}

// Other processes cycling as fast as they can while this one measures.
void BM_ContentionProcesses(benchmark::State& bench) {
  Installation installation("/dev/shm", 10);
  std::vector<pid_t> others;
  for (int i = 1; i < bench.range(0); ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) (void)cycle(installation.store());
    }
    others.push_back(pid);
  }
  std::vector<double> micros;
  for (auto _ : bench) {
    auto start = Clock::now();
    if (!cycle(installation.store())) bench.SkipWithError("cycle failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (pid_t pid : others) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bench.SetItemsProcessed(bench.iterations());
  add_latency_counters(bench, micros);
}

BENCHMARK(BM_MutationCycle)
    ->ArgsProduct({{10, 1000, 10000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PersistingTransition)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ContentionThreads)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ContentionProcesses)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
