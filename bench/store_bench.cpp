// The grant store operations beside their floors, at 100, 1000 and 10000
// grants. The floor of an operation is the least any store of this format
// must do: for get and list_page, reading the file once and parsing it with
// the typed reader; for put and revoke, that plus rendering the new document
// once and one durable write (a temporary file, one flush, a rename). Each
// floor runs on the same store file in the same run, so the ratio
// BM_Store<Op> / BM_Store<Op>Floor is what the store's own steps (lock,
// presence, DACL checks, read-backs) cost on top. The writes wait on the
// disk, whose pace varies from run to run: read the ratios off the medians of
// interleaved repetitions (--benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true).
//
// Pages of content already listed reuse its snapshot digest (a process
// remembers the text it digested last); BM_StoreListPageFresh measures the
// first page after a change, which digests the document afresh. Listing
// every page of a store is still measured: each page loads the whole file,
// so it grows with the store times its pages.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "permissions/store.h"
#include "win32/file.h"
#include "win32/standin/test_machine.h"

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

// A machine holding a store of `count` grants as put would have written
// them (in one write), with request 0 stored and request `count` not.
class BenchStore {
 public:
  explicit BenchStore(int count) : stored_(request_of(0)), absent_(request_of(count)) {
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
  win32::standin::TestMachine machine_;
  NativeString path_{"C:\\ProgramData\\bench\\grants.json"};
  PermissionRequest stored_;
  PermissionRequest absent_;
  std::optional<PermissionStore> store_;
};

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

void BM_StoreGet(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = bench.store().get(bench.stored());
    if (!found || !*found) state.SkipWithError("get failed");
  }
}

void BM_StoreGetFloor(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  std::string key = bench.stored().grant_id().to_hex();
  for (auto _ : state) {
    StoreDocument document = read_and_parse(bench.path());
    benchmark::DoNotOptimize(document.grants.find(key));
  }
}

void BM_StoreListPage(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  GrantPageRequest request = validate_page_size(50, std::nullopt).value();
  for (auto _ : state) {
    auto page = bench.store().list_page(request);
    if (!page) state.SkipWithError("list_page failed");
    benchmark::DoNotOptimize(page);
  }
}

void BM_StoreListPageFloor(benchmark::State& state) { BM_StoreGetFloor(state); }

// The first page of content not listed before: each run follows a put (not
// timed) that changed the store, so the snapshot digest is taken afresh,
// where BM_StoreListPage reads pages of content already listed. The floor
// follows the same puts.
template <class Step>
void after_each_change(benchmark::State& state, Step&& step) {
  BenchStore bench(static_cast<int>(state.range(0)));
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
  BenchStore bench(static_cast<int>(state.range(0)));
  StoreDocument document = read_and_parse(bench.path());
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_digest(document));
}
BENCHMARK(BM_StoreSnapshotDigest)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Replaces a stored grant: the store keeps its size.
void BM_StorePut(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  PermissionGrant grant = grant_of(bench.stored());
  for (auto _ : state) {
    if (!bench.store().put(grant, bench.stored())) state.SkipWithError("put failed");
  }
}

void BM_StorePutFloor(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  PermissionGrant grant = grant_of(bench.stored());
  NativeString target = floor_target(bench.path());
  for (auto _ : state) {
    StoreDocument document = read_and_parse(bench.path());
    document.grants.insert_or_assign(bench.stored().grant_id().to_hex(),
                                     stored_of(bench.stored(), grant));
    write_durably(target, document);
  }
}

// Revokes a stored grant, put back between the timed runs.
void BM_StoreRevoke(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  PermissionGrant grant = grant_of(bench.stored());
  for (auto _ : state) {
    auto revoked = bench.store().revoke(bench.stored().grant_id());
    if (!revoked || *revoked != RevokeOutcome::Revoked) state.SkipWithError("revoke failed");
    state.PauseTiming();
    if (!bench.store().put(grant, bench.stored())) state.SkipWithError("put failed");
    state.ResumeTiming();
  }
}

void BM_StoreRevokeFloor(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  std::string key = bench.stored().grant_id().to_hex();
  NativeString target = floor_target(bench.path());
  for (auto _ : state) {
    StoreDocument document = read_and_parse(bench.path());
    if (document.grants.erase(key) != 1) state.SkipWithError("nothing to revoke");
    write_durably(target, document);
  }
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
  int count = static_cast<int>(state.range(0));
  BenchStore bench(count);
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

}  // namespace
}  // namespace quillmere::permissions
