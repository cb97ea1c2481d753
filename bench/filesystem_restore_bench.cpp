// The restore at uninstall of a chain of linked objects: C:\w\c managed with
// a DACL of its own, and below it 1, 4, 16 or 64 nested directories each
// managed and linked to the one above (it inherited everything when it was
// first changed). A linked object waits until its parent is restored, so
// each round restores one level: `rounds` is the depth plus one, and each
// round passes over every object still waiting.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/filesystem_installation.h"
#include "win32/file_security.h"
#include "win32/testing/test_machine.h"
#include "windows/filesystem/journal.h"
#include "windows/filesystem/restore.h"

namespace {

using namespace quillmere;
using namespace quillmere::windows::filesystem;
using namespace quillmere::windows::filesystem::bench;
using quillmere::windows::capability::CapabilityState;
using quillmere::windows::capability::ManagedAclObject;
using quillmere::windows::capability::ManagedAclParent;

// A protected DACL of the owner's and one more SID's entries, both passed
// down: what enforcement leaves on a managed object.
PersistedDacl managed_dacl(const std::string& owner, int n) {
  const win32::SecurityBuffer descriptor = descriptor_of(
      "D:P(A;OICI;FA;;;" + owner + ")(A;OICI;0x1200a9;;;S-1-5-21-9-9-9-" + std::to_string(n) + ")");
  const auto dacl = win32::GetSecurityDescriptorDacl(descriptor).value();
  return copy_complete_dacl(dacl.dacl, true).value();
}

// The chain made and recorded as enforcement would have left it.
void make_chain(const windows::capability::CapabilityStore& store, const std::string& owner,
                int depth) {
  std::vector<ManagedAclObject> records;
  std::string path = "C:\\w\\c";
  (void)win32::create_directory_all(utf8_to_utf16(path));
  for (int level = 0; level <= depth; ++level) {
    if (level > 0) {
      path += "\\d";
      (void)win32::CreateDirectoryW(utf8_to_utf16(path), nullptr);
    }
    const windows::PinnedPath pinned = pin_for_dacl(NativeString(path)).value();
    ManagedAclObject record{NativeString(path), pinned.identity, read_snapshot(pinned).value(),
                            managed_dacl(owner, level), std::nullopt};
    if (level > 0) {
      const ManagedAclObject& parent = records.back();
      record.restore_parent = ManagedAclParent{parent.path, parent.identity, parent.original};
    }
    (void)write_dacl(pinned, record.current);
    records.push_back(std::move(record));
  }
  auto locked = store.lock_for_mutation().value();
  locked.state.acl_objects = std::move(records);  // parents first: canonical order
  (void)CapabilityState::persist(locked).value();
}

void BM_RestoreLinkedChain(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<win32::standin::TestMachine> machine(std::in_place);
    const std::string owner = windows::current_user_sid().value();
    const windows::capability::CapabilityStore store = provision_installation(owner);
    make_chain(store, owner, depth);
    state.ResumeTiming();
    auto restored = restore_managed_acls(store);
    if (!restored) state.SkipWithError(restored.error().message().c_str());
    state.PauseTiming();
    machine.reset();
    state.ResumeTiming();
  }
  state.counters["objects"] = depth + 1;
  state.counters["rounds"] = depth + 1;
}

BENCHMARK(BM_RestoreLinkedChain)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
