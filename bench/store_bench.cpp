// The grant store operations beside their floors, at 100, 1000 and 10000
// grants. The floor of an operation is the least any store of this format
// must do: for get and list_page, reading the file once and parsing it with
// the typed reader; for put and revoke, that plus rendering the new document
// once and one durable write (a temporary file, one flush, a rename). An
// operation and its floor run on the same store file, so the ratio
// BM_Store<Op> / BM_Store<Op>Floor is what the store's own steps (lock,
// presence, DACL checks, read-backs) cost on top.
//
// The host's pace moves from minute to minute (CPU clock, the disk's flush
// times), so this program's own main runs many short repetitions of every
// benchmark in random order: an operation and its floor then sample the same
// minutes, and their medians, printed as ratios at the end, hold from run to
// run. Flags given on the command line override those defaults.
//
// Pages of content already listed reuse its snapshot digest (a process
// remembers the text it digested last); BM_StoreListPageFresh measures the
// first page after a change, which digests the document afresh. Listing
// every page of a store is still measured: each page loads the whole file,
// so it grows with the store times its pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "permissions/store.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"

namespace quillmere::permissions {
namespace {

PermissionRequest request_of(int n) {
  PermissionSet set;
  set = PermissionSet::with_filesystem(
      std::move(set), {FilesystemAccess::Read, "C:\\work\\repo" + std::to_string(n)});
  set = PermissionSet::with_filesystem(std::move(set),
                                       {FilesystemAccess::Write, "C:\\work\\repo\\out"});
  set = PermissionSet::with_network(std::move(set), {"network://enabled"});
  ToolIdentity identity{"quillmere-python",   "0.5." + std::to_string(n), sha256_hex("manifest"),
                        sha256_hex("config"), TargetPlatform::Windows,    "x86_64"};
  return PermissionRequest::from_identity(std::move(identity), std::move(set)).value();
}

PermissionGrant grant_of(const PermissionRequest& request, std::uint64_t issued_at = 1767225600) {
  ManualClock clock(issued_at);
  return PermissionGrant::issue(request, request.capabilities(), ApprovalPersistence::Persistent,
                                std::nullopt, clock)
      .value();
}

StoredGrant stored_of(const PermissionRequest& request, const PermissionGrant& grant) {
  return StoredGrant{grant.request_digest,      request.tool_id(),       request.tool_version(),
                     request.manifest_digest(), request.config_digest(), request.platform(),
                     request.architecture(),    grant.approved,          grant.scope,
                     grant.expires_at,          grant.issued_at};
}

// A store of `count` grants as put would have written them (in one write),
// with request 0 stored and request `count` not.
class BenchStore {
 public:
  BenchStore(NativeString path, int count)
      : path_(std::move(path)), stored_(request_of(0)), absent_(request_of(count)) {
    StoreDocument document;
    for (int i = 0; i < count; ++i) {
      PermissionRequest request = i == 0 ? stored_ : request_of(i);
      PermissionGrant grant = grant_of(request);
      document.grants.emplace(grant.request_digest, stored_of(request, grant));
    }
    if (!PermissionStore::write_document(path_, document)) std::abort();
    store_.emplace(PermissionStore::open(path_).value());
  }

  const NativeString& path() const { return path_; }
  const PermissionStore& store() const { return *store_; }
  const PermissionRequest& stored() const { return stored_; }
  const PermissionRequest& absent() const { return absent_; }

 private:
  NativeString path_;
  PermissionRequest stored_;
  PermissionRequest absent_;
  std::optional<PermissionStore> store_;
};

// Who writes a store file: an operation and its floor share one, and
// operations that write have their own, so a reader never meets a file
// just written by another benchmark.
enum class StoreUse { Read, Put, Revoke, Fresh };

// The stores of the whole run, on one machine, each made on its first use
// and kept, so that the repetitions of an operation and its floor, taken in
// turn, all work on one file.
BenchStore& store_for(StoreUse use, int count) {
  static win32::standin::TestMachine machine;
  static std::map<std::pair<StoreUse, int>, BenchStore> stores;
  auto key = std::pair(use, count);
  auto found = stores.find(key);
  if (found != stores.end()) return found->second;
  std::string path = "C:\\ProgramData\\bench\\grants-" + std::to_string(static_cast<int>(use)) +
                     "-" + std::to_string(count) + ".json";
  return stores.try_emplace(key, NativeString(path), count).first->second;
}

BenchStore& store_for(StoreUse use, const benchmark::State& state) {
  return store_for(use, static_cast<int>(state.range(0)));
}

constexpr win32::DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Floor steps: the file read once, parsed once; a document rendered once and
// written durably once.
StoreDocument read_and_parse(const NativeString& path) {
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL);
  if (!file) std::abort();
  std::string bytes(static_cast<std::size_t>(win32::GetFileSizeEx(*file).value()), '\0');
  auto buffer = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  std::size_t done = 0;
  while (done < bytes.size()) {
    win32::DWORD read = win32::ReadFile(*file, buffer.subspan(done)).value();
    if (read == 0) break;
    done += read;
  }
  auto document = StoreDocument::from_json(bytes);
  if (!document) std::abort();
  return std::move(*document);
}

void write_durably(const NativeString& path, const StoreDocument& document) {
  std::string text = document.to_pretty_json();
  NativeString temp(path.wtf8() + ".floor");
  auto file = win32::CreateFileW(temp.to_utf16(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL);
  if (!file) std::abort();
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!win32::WriteFile(*file, data) || !win32::FlushFileBuffers(*file) ||
      !win32::CloseHandle(*file)) {
    std::abort();
  }
  if (!win32::MoveFileExW(temp.to_utf16(), path.to_utf16(), MOVEFILE_REPLACE_EXISTING)) {
    std::abort();
  }
}

// The floors write a sibling of the store file, so that the store's own
// file keeps the descriptor its operations check.
NativeString floor_target(const NativeString& path) { return NativeString(path.wtf8() + ".copy"); }

// Runs `step` once untimed, then under the timer: a repetition starts on
// whatever the previous benchmark left in the caches.
template <class Step>
void measure(benchmark::State& state, Step&& step) {
  step();
  for (auto _ : state) step();
}

// The middle of the times taken, which one stall of the shared disk does not
// move.
double median_of(std::vector<std::int64_t>& times) {
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return static_cast<double>(*middle);
}

// Times `op` as `measure` does and runs `floor` beside it, in turn with it
// (each first every other time) and outside the benchmark's timer, then
// `after` untimed. Both then meet the same pace of the host, which separate
// repetitions do not. The counters: vs_floor, the median of the operation's
// iterations over the median of the floor's; vs_floor_total, their totals'
// ratio, which also counts the rare slow call of either.
template <class Op, class Floor, class After>
void paired(benchmark::State& state, Op&& op, Floor&& floor, After&& after) {
  using Clock = std::chrono::steady_clock;
  op();
  after();
  floor();
  std::vector<std::int64_t> op_times;
  std::vector<std::int64_t> floor_times;
  bool floor_first = false;
  for (auto _ : state) {
    auto timed_floor = [&] {
      state.PauseTiming();
      auto start = Clock::now();
      floor();
      floor_times.push_back((Clock::now() - start).count());
      state.ResumeTiming();
    };
    if (floor_first) timed_floor();
    auto start = Clock::now();
    op();
    op_times.push_back((Clock::now() - start).count());
    state.PauseTiming();
    after();
    state.ResumeTiming();
    if (!floor_first) timed_floor();
    floor_first = !floor_first;
  }
  auto total = [](const std::vector<std::int64_t>& times) {
    return static_cast<double>(std::accumulate(times.begin(), times.end(), std::int64_t{0}));
  };
  if (!floor_times.empty() && total(floor_times) > 0) {
    state.counters["vs_floor_total"] = total(op_times) / total(floor_times);
    state.counters["vs_floor"] = median_of(op_times) / median_of(floor_times);
  }
}

template <class Op, class Floor>
void paired(benchmark::State& state, Op&& op, Floor&& floor) {
  paired(state, op, floor, [] {});
}

void get_floor(const BenchStore& bench) {
  StoreDocument document = read_and_parse(bench.path());
  benchmark::DoNotOptimize(document.grants.find(bench.stored().grant_id().to_hex()));
}

// Read, change and write durably, as put does.
void put_floor(const BenchStore& bench, const PermissionGrant& grant) {
  StoreDocument document = read_and_parse(bench.path());
  document.grants.insert_or_assign(bench.stored().grant_id().to_hex(),
                                   stored_of(bench.stored(), grant));
  write_durably(floor_target(bench.path()), document);
}

void revoke_floor(benchmark::State& state, const BenchStore& bench) {
  StoreDocument document = read_and_parse(bench.path());
  if (document.grants.erase(bench.stored().grant_id().to_hex()) != 1) {
    state.SkipWithError("nothing to revoke");
  }
  write_durably(floor_target(bench.path()), document);
}

void BM_StoreGet(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Read, state);
  paired(
      state,
      [&] {
        auto found = bench.store().get(bench.stored());
        if (!found || !*found) state.SkipWithError("get failed");
      },
      [&] { get_floor(bench); });
}

void BM_StoreGetFloor(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Read, state);
  measure(state, [&] { get_floor(bench); });
}

void BM_StoreListPage(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Read, state);
  GrantPageRequest request = validate_page_size(50, std::nullopt).value();
  paired(
      state,
      [&] {
        auto page = bench.store().list_page(request);
        if (!page) state.SkipWithError("list_page failed");
        benchmark::DoNotOptimize(page);
      },
      [&] { get_floor(bench); });
}

void BM_StoreListPageFloor(benchmark::State& state) { BM_StoreGetFloor(state); }

// The first page of content not listed before: each run follows a put (not
// timed) that changed the store, so the snapshot digest is taken afresh,
// where BM_StoreListPage reads pages of content already listed. The floor
// follows the same puts.
template <class Step>
void after_each_change(benchmark::State& state, Step&& step) {
  BenchStore& bench = store_for(StoreUse::Fresh, state);
  const PermissionGrant grants[] = {grant_of(bench.stored(), 1767225601),
                                    grant_of(bench.stored(), 1767225602)};
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    turn ^= 1;
    if (!bench.store().put(grants[turn], bench.stored())) state.SkipWithError("put failed");
    state.ResumeTiming();
    step(bench);
  }
}

void BM_StoreListPageFresh(benchmark::State& state) {
  GrantPageRequest request = validate_page_size(50, std::nullopt).value();
  after_each_change(state, [&](const BenchStore& bench) {
    auto page = bench.store().list_page(request);
    if (!page) state.SkipWithError("list_page failed");
    benchmark::DoNotOptimize(page);
  });
}

void BM_StoreListPageFreshFloor(benchmark::State& state) {
  after_each_change(state, [&](const BenchStore& bench) {
    StoreDocument document = read_and_parse(bench.path());
    benchmark::DoNotOptimize(document.grants.begin());
  });
}

// The snapshot digest alone, over a document already parsed.
void BM_StoreSnapshotDigest(benchmark::State& state) {
  StoreDocument document = read_and_parse(store_for(StoreUse::Read, state).path());
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_digest(document));
}
BENCHMARK(BM_StoreSnapshotDigest)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Replaces a stored grant: the store keeps its size.
void BM_StorePut(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Put, state);
  PermissionGrant grant = grant_of(bench.stored());
  paired(
      state,
      [&] {
        if (!bench.store().put(grant, bench.stored())) state.SkipWithError("put failed");
      },
      [&] { put_floor(bench, grant); });
}

void BM_StorePutFloor(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Put, state);
  PermissionGrant grant = grant_of(bench.stored());
  measure(state, [&] { put_floor(bench, grant); });
}

// Revokes a stored grant, put back between the timed runs.
void BM_StoreRevoke(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Revoke, state);
  PermissionGrant grant = grant_of(bench.stored());
  paired(
      state,
      [&] {
        auto revoked = bench.store().revoke(bench.stored().grant_id());
        if (!revoked || *revoked != RevokeOutcome::Revoked) state.SkipWithError("revoke failed");
      },
      [&] { revoke_floor(state, bench); },
      [&] {
        if (!bench.store().put(grant, bench.stored())) state.SkipWithError("put failed");
      });
}

void BM_StoreRevokeFloor(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Revoke, state);
  measure(state, [&] { revoke_floor(state, bench); });
}

#define QM_STORE_BENCHMARK(name) \
  BENCHMARK(name)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)

QM_STORE_BENCHMARK(BM_StoreGet);
QM_STORE_BENCHMARK(BM_StoreGetFloor);
QM_STORE_BENCHMARK(BM_StoreListPage);
QM_STORE_BENCHMARK(BM_StoreListPageFloor);
QM_STORE_BENCHMARK(BM_StoreListPageFresh);
QM_STORE_BENCHMARK(BM_StoreListPageFreshFloor);
QM_STORE_BENCHMARK(BM_StorePut);
QM_STORE_BENCHMARK(BM_StorePutFloor);
QM_STORE_BENCHMARK(BM_StoreRevoke);
QM_STORE_BENCHMARK(BM_StoreRevokeFloor);

// Every page of the store at the page size of the second argument.
void BM_StoreListEveryPage(benchmark::State& state) {
  BenchStore& bench = store_for(StoreUse::Read, state);
  std::uint64_t page_size = static_cast<std::uint64_t>(state.range(1));
  std::size_t pages = 0;
  for (auto _ : state) {
    std::optional<GrantPageCursor> cursor;
    do {
      auto page = bench.store().list_page(validate_page_size(page_size, cursor).value());
      if (!page) {
        state.SkipWithError("list_page failed");
        break;
      }
      benchmark::DoNotOptimize(page->entries.data());
      cursor = page->next;
      ++pages;
    } while (cursor);
  }
  state.counters["pages"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StoreListEveryPage)
    ->Args({100, 50})
    ->Args({1000, 50})
    ->Args({1000, 1000})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond);

// The console report, followed by each operation's ratio to its floor: the
// medians over repetitions of the paired ratios (vs_floor, vs_floor_total),
// and beside them the operation's median over its floor benchmark's median,
// real and CPU.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Median& median = medians_[run.run_name.function_name][run.run_name.args];
      median.real = run.GetAdjustedRealTime();
      median.cpu = run.GetAdjustedCPUTime();
      if (auto paired = run.counters.find("vs_floor"); paired != run.counters.end()) {
        median.vs_floor = paired->second.value;
      }
      if (auto paired = run.counters.find("vs_floor_total"); paired != run.counters.end()) {
        median.vs_floor_total = paired->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool heading = false;
    for (const auto& [name, by_args] : medians_) {
      auto floor = medians_.find(name + "Floor");
      if (floor == medians_.end()) continue;
      for (const auto& [args, median] : by_args) {
        auto base = floor->second.find(args);
        if (base == floor->second.end()) continue;
        if (!heading) {
          std::printf("\n%-24s %8s %8s %16s\n", "over the floor", "paired", "totals",
                      "medians real/cpu");
          heading = true;
        }
        std::printf("%-24s %8.3f %8.3f %8.3f %7.3f\n", (name + "/" + args).c_str(), median.vs_floor,
                    median.vs_floor_total, median.real / base->second.real,
                    median.cpu / base->second.cpu);
      }
    }
  }

 private:
  struct Median {
    double real = 0;
    double cpu = 0;
    double vs_floor = 0;
    double vs_floor_total = 0;
  };
  std::map<std::string, std::map<std::string, Median>> medians_;
};

}  // namespace
}  // namespace quillmere::permissions

// Defaults first, so that the command line's own flags, parsed later, win.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=15";
  char min_time[] = "--benchmark_min_time=0.2";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, repetitions, min_time, aggregates});
  bool console = true;
  for (char* arg : args) {
    std::string_view flag(arg);
    if (flag.starts_with("--benchmark_format=") && flag != "--benchmark_format=console") {
      console = false;
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  quillmere::permissions::RatioReporter reporter;
  if (console) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
