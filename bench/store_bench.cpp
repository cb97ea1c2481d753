// The grant store at 100, 1000 and 10000 grants: one put (a locked load, a
// full rewrite through a temporary file and the DACL checks) and a listing
// of every page. Each store operation loads the whole file, so a put grows
// linearly with the store and reading all of it page by page grows with the
// store times its number of pages.
#include <benchmark/benchmark.h>

#include <string>

#include "base/sha256.h"
#include "permissions/store.h"
#include "win32/standin/test_machine.h"

namespace quillmere::permissions {
namespace {

PermissionRequest request_of(int n) {
  PermissionSet set;
  set = PermissionSet::with_filesystem(std::move(set), {FilesystemAccess::Read, "C:\\work\\repo" + std::to_string(n)});
  set = PermissionSet::with_filesystem(std::move(set), {FilesystemAccess::Write, "C:\\work\\repo\\out"});
  set = PermissionSet::with_network(std::move(set), {"network://enabled"});
  ToolIdentity identity{"quillmere-python", "0.5." + std::to_string(n), sha256_hex("manifest"), sha256_hex("config"),
                        TargetPlatform::Windows, "x86_64"};
  return PermissionRequest::from_identity(std::move(identity), std::move(set)).value();
}

PermissionGrant grant_of(const PermissionRequest& request) {
  ManualClock clock(1767225600);
  return PermissionGrant::issue(request, request.capabilities(), ApprovalPersistence::Persistent, std::nullopt, clock)
      .value();
}

// A store of `count` grants as put would have written them, in one write.
NativeString make_store(int count) {
  NativeString path("C:\\ProgramData\\bench\\grants.json");
  StoreDocument document;
  for (int i = 0; i < count; ++i) {
    PermissionRequest request = request_of(i);
    PermissionGrant grant = grant_of(request);
    StoredGrant stored{grant.request_digest, request.tool_id(), request.tool_version(), request.manifest_digest(),
                       request.config_digest(), request.platform(), request.architecture(), grant.approved,
                       grant.scope, grant.expires_at, grant.issued_at};
    document.grants.emplace(grant.request_digest, std::move(stored));
  }
  if (!PermissionStore::write_document(path, document)) std::abort();
  return path;
}

void BM_StorePut(benchmark::State& state) {
  win32::standin::TestMachine machine;
  int count = static_cast<int>(state.range(0));
  PermissionStore store = PermissionStore::open(make_store(count)).value();
  // A new grant, then the same one replaced: the store keeps count + 1 grants.
  PermissionRequest request = request_of(count);
  PermissionGrant grant = grant_of(request);
  for (auto _ : state) {
    if (!store.put(grant, request)) state.SkipWithError("put failed");
  }
  state.SetComplexityN(count);
}
BENCHMARK(BM_StorePut)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// Every page of the store at the page size of the second argument.
void BM_StoreListEveryPage(benchmark::State& state) {
  win32::standin::TestMachine machine;
  int count = static_cast<int>(state.range(0));
  PermissionStore store = PermissionStore::open(make_store(count)).value();
  std::uint64_t page_size = static_cast<std::uint64_t>(state.range(1));
  std::size_t pages = 0;
  for (auto _ : state) {
    std::optional<GrantPageCursor> cursor;
    do {
      auto page = store.list_page(validate_page_size(page_size, cursor).value());
      if (!page) {
        state.SkipWithError("list_page failed");
        break;
      }
      benchmark::DoNotOptimize(page->entries.data());
      cursor = page->next;
      ++pages;
    } while (cursor);
  }
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
  state.SetComplexityN(count);
}
BENCHMARK(BM_StoreListEveryPage)
    ->Args({100, 50})
    ->Args({1000, 50})
    ->Args({10000, 50})
    ->Args({100, 1000})
    ->Args({1000, 1000})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::permissions
