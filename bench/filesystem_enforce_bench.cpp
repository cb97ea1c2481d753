// The launch-time filesystem enforcement of one writable workspace holding
// 100, 1000 or 10000 files, on a fresh state (first launch) and again on
// the state it left (second launch). Files that inherit the workspace's
// entries are served by inheritance; with `protected` set every file has a
// DACL of its own (as a copy that kept its ACLs would) and must be written,
// each write persisting the state twice (journal, resolution) on top of
// the one write of the capability SIDs. Counters: `persists` (1 + 2 per
// written object), `writes`, and `state_bytes`, the size of
// capabilities.json afterwards.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/filesystem_installation.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/standin/test_machine.h"
#include "windows/capability/store.h"
#include "windows/filesystem/enforce.h"
#include "windows/filesystem/profile_digest.h"
#include "windows/setup/current_user.h"

namespace {

using namespace quillmere;
using namespace quillmere::windows::filesystem;
using quillmere::windows::capability::CapabilityState;
using quillmere::windows::capability::CapabilityStore;
using namespace quillmere::windows::filesystem::bench;

// A machine with a provisioned installation and C:\w holding `files` files,
// nine to a directory.
class Workspace {
 public:
  Workspace(int files, bool protect)
      : owner_(windows::current_user_sid().value()), store_(provision_installation(owner_)) {
    (void)win32::create_directory_all(u"C:\\w");
    std::optional<win32::SecurityBuffer> own;
    if (protect) own = descriptor_of("D:P(A;;FA;;;" + owner_ + ")");
    for (int i = 0; i < files; ++i) {
      const std::string directory = "C:\\w\\d" + std::to_string(i / 9);
      if (i % 9 == 0) (void)win32::CreateDirectoryW(utf8_to_utf16(directory), nullptr);
      write_file(NativeString(directory + "\\f" + std::to_string(i % 9)), "x", own);
    }
    auto pinned = windows::open_pinned_path(NativeString("C:\\w"), WRITE_DAC | READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE)
                      .value();
    plan_.targets.push_back({std::move(pinned), {.rule_root = true}, TargetKind::WriteRoot});
    plan_.base_path = plan_.targets[0].pinned.final_path;
    plan_.profile_sha256 = compute_filesystem_profile_sha256(plan_.targets, plan_.missing);
  }

  bool enforce() const {
    return enforce_filesystem_acls(plan_, *store_, {"S-1-5-21-1-2-3-513", {"S-1-5-21-1-2-3-1001"}})
        .has_value();
  }
  std::size_t managed() const {
    return store_->lock_for_mutation().value().state.acl_objects.size();
  }
  double state_bytes() const { return file_size(store_->state_path()); }

 private:
  std::string owner_;
  std::optional<CapabilityStore> store_;
  FilesystemEnforcementPlan plan_;
};

void BM_FirstLaunch(benchmark::State& state) {
  std::size_t writes = 0;
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<win32::standin::TestMachine> machine(std::in_place);
    std::optional<Workspace> workspace(std::in_place, static_cast<int>(state.range(0)),
                                       state.range(1) != 0);
    state.ResumeTiming();
    if (!workspace->enforce()) state.SkipWithError("enforcement failed");
    state.PauseTiming();
    writes = workspace->managed();
    bytes = workspace->state_bytes();
    workspace.reset();
    machine.reset();
    state.ResumeTiming();
  }
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["persists"] = static_cast<double>(1 + 2 * writes);
  state.counters["state_bytes"] = bytes;
}

void BM_SecondLaunch(benchmark::State& state) {
  win32::standin::TestMachine machine;
  Workspace workspace(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (!workspace.enforce()) state.SkipWithError("first enforcement failed");
  const std::size_t managed = workspace.managed();
  for (auto _ : state) {
    if (!workspace.enforce()) state.SkipWithError("enforcement failed");
  }
  // Nothing is written again (no new record); the capability SIDs are
  // persisted once.
  if (workspace.managed() != managed) state.SkipWithError("the second launch wrote");
  state.counters["persists"] = 1;
  state.counters["state_bytes"] = workspace.state_bytes();
}

// Files with DACLs of their own stop at 3000: every write persists the
// whole state twice, so the first launch grows with the square of the tree
// (about 45 s at 1000 files here; 10000 would take hours).
void Sizes(benchmark::internal::Benchmark* bench) {
  for (int files : {100, 1000, 10000}) bench->Args({files, 0});
  for (int files : {100, 1000, 3000}) bench->Args({files, 1});
  bench->ArgNames({"files", "protected"})->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_FirstLaunch)->Apply(Sizes);
BENCHMARK(BM_SecondLaunch)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
