#include "windows/capability/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/child_role_testing.h"
#include "windows/capability/store_testing.h"

namespace quillmere::windows::capability {
namespace {

using Kind = CapabilityStateError::Kind;
using testing::example_state;
using testing::full_state;
using testing::StoreTest;

// Replaces the state of `store` by the one holding every kind of record.
StateResult<void> persist_full_state(const CapabilityStore& store) {
  QM_ASSIGN_OR_RETURN(LockedCapabilityState locked, store.lock_for_mutation());
  locked.state = full_state();
  return CapabilityState::persist(locked);
}

class CapabilityStoreTest : public StoreTest {
 protected:
  // The old state is the example; the new one holds every kind of record.
  std::string old_text() const { return *example_state().encode(); }
  std::string new_text() const { return *full_state().encode(); }

  StateResult<void> persist_new() const { return persist_full_state(store()); }
  void reset_to_old() {
    for (const NativeString& path : {store().replacement_path(), store().backup_path()}) {
      std::filesystem::remove_all(host(path));
    }
    ASSERT_TRUE(win32::DeleteFileW(store().state_path().to_utf16()) ||
                !exists(store().state_path()));
    ASSERT_TRUE(write_protected(store().state_path(), old_text()));
  }
  // The bytes of the state file as they lie on disk.
  std::string state_bytes() const {
    std::ifstream in(host(store().state_path()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(CapabilityStoreTest, APersistedStateIsTheOnlyFileLeftAndReadsBack) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  ASSERT_TRUE(persist_new());
  EXPECT_EQ(locked_state_or_error(), new_text());
  EXPECT_FALSE(exists(store().replacement_path()));
  EXPECT_FALSE(exists(store().backup_path()));

  // Several writes under one lock; the locked state stays usable.
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  locked->state = example_state();
  ASSERT_TRUE(CapabilityState::persist(*locked));
  locked->state.entries.clear();
  ASSERT_TRUE(CapabilityState::persist(*locked));
  std::move(*locked).release();
  CapabilityState emptied = example_state();
  emptied.entries.clear();
  EXPECT_EQ(locked_state_or_error(), *emptied.encode());
}

TEST_F(CapabilityStoreTest, AnInvalidStateIsNeverWritten) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  locked->state.version = 2;
  auto persisted = CapabilityState::persist(*locked);
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().display(),
            "capability-SID state version mismatch: expected 1, found 2");
  locked->state = example_state();
  locked->state.entries[0].path = NativeString("work");
  persisted = CapabilityState::persist(*locked);
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().kind, Kind::Model);
  std::move(*locked).release();
  EXPECT_EQ(locked_state_or_error(), old_text());
}

TEST_F(CapabilityStoreTest, LeftoverReplacementFiles) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  struct Case {
    std::string name;
    NativeString path;
    std::function<void(const std::string& host)> make;
    std::string lock = {};     // empty: the lock deletes it
    std::string persist = {};  // empty: the write succeeds
  };
  auto file = [&](const NativeString& path) {
    return [this, path](const std::string&) { ASSERT_TRUE(write_protected(path, "{}")); };
  };
  auto directory = [](const std::string& host) { std::filesystem::create_directory(host); };
  auto link = [this](const std::string& host) {
    std::filesystem::create_symlink(this->host(store().state_path()), host);
  };
  const NativeString next = store().replacement_path();
  const NativeString backup = store().backup_path();
  auto refused = [](const NativeString& path, std::string_view why) {
    return "failed to prepare atomic capability-SID state replacement " + path.display() + ": " +
           std::string(why);
  };
  const std::string_view not_regular = "atomic state replacement path is not a regular file";
  const std::string backup_refused =
      refused(backup, "atomic state replacement path is not a regular non-reparse file");
  const Case cases[] = {
      {"next file", next, file(next)},
      {"backup file", backup, file(backup)},
      {"next directory", next, directory, refused(next, not_regular), refused(next, not_regular)},
      {"backup directory", backup, directory, refused(backup, not_regular), backup_refused},
      {"next link", next, link, refused(next, not_regular), refused(next, not_regular)},
      {"backup link", backup, link, refused(backup, not_regular), backup_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_to_old();
    // Under a lock taken first, the way a write meets what appeared since.
    auto locked = store().lock_for_mutation();
    ASSERT_TRUE(locked);
    c.make(host(c.path));
    locked->state = full_state();
    auto persisted = CapabilityState::persist(*locked);
    EXPECT_EQ(persisted ? "" : persisted.error().display(), c.persist);
    std::move(*locked).release();
    EXPECT_EQ(state_bytes(), c.persist.empty() ? new_text() : old_text());

    reset_to_old();
    c.make(host(c.path));
    EXPECT_EQ(locked_state_or_error(), c.lock.empty() ? old_text() : c.lock);
    EXPECT_EQ(exists(c.path), !c.lock.empty());
  }
}

TEST_F(CapabilityStoreTest, RecoveryFromTheBackup) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString state = store().state_path();
  const NativeString backup = store().backup_path();
  // The replacement moved the state away and stopped: the lock moves it back.
  ASSERT_TRUE(win32::MoveFileExW(state.to_utf16(), backup.to_utf16(), 0));
  EXPECT_EQ(locked_state_or_error(), old_text());
  EXPECT_FALSE(exists(backup));

  // A backup that does not decode, or breaks a model rule, stays where it is.
  ASSERT_TRUE(win32::DeleteFileW(state.to_utf16()));
  for (std::string_view content :
       {std::string_view("{\"version\":1"),
        std::string_view(R"({"version":2,"namespace_sid":"S-1-5-21-1-2-3-4",)"
                         R"("entries":[],"acl_objects":[],"materialized_objects":[]})")}) {
    ASSERT_TRUE(write_protected(backup, content));
    auto locked = store().lock_for_mutation();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, Kind::Model);
    EXPECT_TRUE(exists(backup));
    EXPECT_FALSE(exists(state));
    ASSERT_TRUE(win32::DeleteFileW(backup.to_utf16()));
  }

  // Neither file: the open of the backup fails; nothing is made.
  auto neither = store().lock_for_mutation();
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().kind, Kind::UnsafeProtectedPath);
  EXPECT_EQ(neither.error().path, backup);
  EXPECT_FALSE(exists(state));

  // The move back failing: RecoveryMove names the backup, then the state.
  ASSERT_TRUE(write_protected(backup, old_text()));
  win32::testing::fail_call("MoveFileExW", 1, ERROR_ACCESS_DENIED);
  auto unmoved = store().lock_for_mutation();
  ASSERT_FALSE(unmoved);
  EXPECT_EQ(unmoved.error().display(), "failed to recover protected capability-SID state from " +
                                           backup.display() + " to " + state.display() +
                                           ": Windows error 5");
  EXPECT_EQ(locked_state_or_error(), old_text());
}

TEST_F(CapabilityStoreTest, FailedReplaceAndBackupDeletion) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  // The replacement cannot move in after the state moved to the backup: the
  // previous state is put back and Replace reported.
  win32::testing::fail_call("ReplaceFileW.move_replacement", 1, ERROR_ACCESS_DENIED);
  auto replaced = persist_new();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, Kind::Replace);
  EXPECT_EQ(replaced.error().path, store().state_path());
  EXPECT_EQ(locked_state_or_error(), old_text());

  // Only the deletion of the backup fails: reported, although the new state
  // is durable; the next lock deletes the backup.
  reset_to_old();
  win32::testing::fail_call("DeleteFileW", 1, ERROR_ACCESS_DENIED);
  auto deleted = persist_new();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, Kind::ReplacementOpen);
  EXPECT_EQ(deleted.error().path, store().backup_path());
  EXPECT_TRUE(exists(store().backup_path()));
  EXPECT_EQ(locked_state_or_error(), new_text());
  EXPECT_FALSE(exists(store().backup_path()));
}

TEST_F(CapabilityStoreTest, AnotherWriterBeforeTheReadBack) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  CapabilityState invalid = full_state();
  invalid.version = 2;
  // The same state with other separators: equal as read back, and valid.
  CapabilityState respelled = full_state();
  respelled.entries[0].path = NativeString("C:/work");
  respelled.entries[1].path = NativeString("C:/work");
  const struct {
    std::string name;
    std::string left;     // what the other writer leaves
    std::string failure;  // empty: the write succeeds
  } cases[] = {
      {"the old state", old_text(), "capability-SID state differs after durable write read-back"},
      {"a state breaking a model rule", *invalid.encode(),
       "capability-SID state version mismatch: expected 1, found 2"},
      {"the new state spelled otherwise", *respelled.encode(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_to_old();
    // The file keeps what the other writer left.
    testing::before_next_read_back([this, &c] {
      ASSERT_TRUE(win32::DeleteFileW(store().state_path().to_utf16()));
      ASSERT_TRUE(write_protected(store().state_path(), c.left));
    });
    auto persisted = persist_new();
    EXPECT_EQ(persisted ? "" : persisted.error().display(), c.failure);
    EXPECT_EQ(state_bytes(), c.left);
  }
}

// Every layer call of a lock and a write, and how often each comes up.
struct CallPoint {
  const char* call;
  int uses;
};
constexpr CallPoint kWriteCalls[] = {
    {"CreateFileW", 10},
    {"GetFileInformationByHandleEx", 16},
    {"GetFinalPathNameByHandleW", 10},
    {"GetLongPathNameW", 10},
    {"GetSecurityInfo", 5},
    {"DuplicateHandle", 4},
    {"LockFileEx", 1},
    {"GetFileAttributesW", 6},
    {"ReadFile", 6},
    {"DeleteFileW", 4},
    {"ConvertSidToStringSidW", 12},
    {"ConvertStringSecurityDescriptorToSecurityDescriptorW", 1},
    {"WriteFile", 1},
    {"FlushFileBuffers", 1},
    {"CloseHandle", 12},
    {"ReplaceFileW", 1},
    {"ReplaceFileW.move_replacement", 1},
    {"MoveFileExW", 1},
    {"UnlockFileEx", 1},
};

// A failure reported by any call leaves the old state or the new one, and
// the next lock reads one of them.
TEST_F(CapabilityStoreTest, AFailureAtAnyStepLeavesTheOldOrTheNewState) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  int failed = 0;
  for (const CallPoint& point : kWriteCalls) {
    for (int nth = 1; nth <= point.uses; ++nth) {
      std::string where = std::string(point.call) + " #" + std::to_string(nth);
      SCOPED_TRACE(where);
      reset_to_old();
      win32::testing::fail_call(point.call, nth, ERROR_DISK_FULL);
      auto persisted = persist_new();
      win32::testing::clear_faults();
      std::string now = locked_state_or_error();
      if (persisted) {
        EXPECT_EQ(now, new_text());
      } else {
        ++failed;
        EXPECT_TRUE(now == old_text() || now == new_text()) << persisted.error().display();
      }
      ASSERT_TRUE(persist_new());
    }
  }
  EXPECT_GT(failed, 10);
}

// The child of the crash test below: persists the new state in the store
// of the state directory it is given, dying with 3 at the given use of the
// given call; 0 or 1 when it got to the end, as the write went.
QM_TEST_ROLE(PersistStoppedAtCall) {
  if (arguments.size() != 3) return testing::kChildSetupExitCode;
  auto store = testing::child_store(arguments[0]);
  auto nth = testing::number_argument(arguments[2]);
  if (!store || !nth) return testing::kChildSetupExitCode;
  win32::testing::exit_at_call(utf16_to_utf8_lossy(arguments[1]), *nth, 3);
  return persist_full_state(*store) ? 0 : 1;
}

// A process that dies at any step leaves the old state or the new one; its
// lock dies with it.
TEST_F(CapabilityStoreTest, ACrashAtAnyStepLeavesTheOldOrTheNewState) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  std::set<std::string> outcomes;
  for (const CallPoint& point : kWriteCalls) {
    for (int nth = 1; nth <= point.uses; ++nth) {
      std::string where = std::string(point.call) + " #" + std::to_string(nth);
      SCOPED_TRACE(where);
      reset_to_old();
      int code = win32::testing_child::run_role(
          "PersistStoppedAtCall", {state_directory_.to_utf16(), utf8_to_utf16(point.call),
                                   utf8_to_utf16(std::to_string(nth))});
      ASSERT_TRUE(code == 0 || code == 1 || code == 3) << code;
      std::string now = locked_state_or_error();
      EXPECT_TRUE(now == old_text() || now == new_text()) << now;
      if (code == 3) outcomes.insert(where + (now == new_text() ? " new" : " old"));
    }
  }
  // Stopped after the state moved to the backup and before the new one moved
  // in: the next lock restores the old state.
  EXPECT_EQ(outcomes.count("ReplaceFileW.move_replacement #1 old"), 1u);
  EXPECT_EQ(outcomes.count("FlushFileBuffers #1 old"), 1u);
  EXPECT_EQ(outcomes.count("UnlockFileEx #1 new"), 1u);
}

// One read-modify-write cycle: adds the entry numbered `number` to the
// state of `store`, in profile order.
bool add_numbered_entry(const CapabilityStore& store, int number) {
  auto locked = store.lock_for_mutation();
  if (!locked) return false;
  char profile[65];
  std::snprintf(profile, sizeof profile, "%064d", number);
  std::vector<CapabilityEntry>& entries = locked->state.entries;
  auto at = std::lower_bound(
      entries.begin(), entries.end(), std::string_view(profile),
      [](const CapabilityEntry& e, std::string_view p) { return e.profile_sha256 < p; });
  entries.insert(at, {profile, CapabilityRole::WriteRoot, NativeString("C:\\w"),
                      "S-1-5-21-11-22-33-44-" + std::to_string(1000 + number)});
  return CapabilityState::persist(*locked).has_value();
}

constexpr int kWriters = 3;
constexpr int kEntriesEach = 6;

// A writer of the test below in another process: adds the entries
// 100 * (writer + 1) + i to the store of the state directory it is given;
// 1 when one is lost.
QM_TEST_ROLE(AddEntries) {
  if (arguments.size() != 2 || arguments[1].size() != 1) return testing::kChildSetupExitCode;
  auto store = testing::child_store(arguments[0]);
  const int writer = arguments[1][0] - u'0';
  if (!store || writer < 0 || writer >= kWriters) return testing::kChildSetupExitCode;
  for (int i = 0; i < kEntriesEach; ++i)
    if (!add_numbered_entry(*store, 100 * (writer + 1) + i)) return 1;
  return 0;
}

// Read-modify-write cycles of several processes and threads at once: byte
// 0 serialises them, so no entry is lost.
TEST_F(CapabilityStoreTest, ConcurrentWritersLoseNothing) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  std::vector<std::unique_ptr<win32::testing_child::RoleChild>> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(std::make_unique<win32::testing_child::RoleChild>(
        "AddEntries",
        std::vector<std::u16string>{state_directory_.to_utf16(), std::u16string(1, u'0' + w)}));
    ASSERT_TRUE(children.back()->started());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntriesEach; ++i)
        if (!add_numbered_entry(store(), 1000 * (t + 1) + i)) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& child : children) EXPECT_EQ(child->finish(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto locked = store().lock_for_mutation();
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->state.entries.size(), 1u + 2 * kWriters * kEntriesEach);
}

TEST_F(CapabilityStoreTest, TheOwnerSidIsCanonicalBeforeItShapesTheDescriptor) {
  QM_SKIP_WITHOUT_FILE_DACLS();
  const NativeString next = store().replacement_path();
  struct Case {
    std::string owner;
    std::string error;
  };
  const std::string prefix =
      "failed to prepare atomic capability-SID state replacement "
      "capabilities.json: ";
  const Case cases[] = {
      {"S-1-5-21-1)(A;;GA;;;WD", prefix + "capability-state owner SID is not a canonical SID"},
      {"s-1-5-21-1-2-3-1001", prefix + "capability-state owner SID is not a canonical SID"},
      {std::string("S-1-5-21-1\0", 11), prefix + "capability-state owner SID contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto created = CapabilityState::create_replacement_file(c.owner, next);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), c.error);
    EXPECT_FALSE(exists(next));
  }
  auto created = CapabilityState::create_replacement_file(owner_, next);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(exists(next));
  auto again = CapabilityState::create_replacement_file(owner_, next);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::ReplacementOpen);
  EXPECT_EQ(again.error().path, next);
}

TEST_F(CapabilityStoreTest, ReadBackEquality) {
  CapabilityState base = full_state();
  struct Case {
    std::string name;
    std::function<void(CapabilityState&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](CapabilityState&) {}, true},
      {"separators", [](CapabilityState& s) { s.entries[0].path = NativeString("C:/work/"); },
       true},
      {"dot component",
       [](CapabilityState& s) {
         s.materialized_objects[0].marker_path =
             NativeString("C:\\work\\new\\.\\.quillmere-materialized-path");
       },
       true},
      {"letter case", [](CapabilityState& s) { s.entries[0].path = NativeString("C:\\Work"); },
       false},
      {"drive letter case",
       [](CapabilityState& s) { s.entries[0].path = NativeString("c:\\work"); }, false},
      {"verbatim form",
       [](CapabilityState& s) { s.entries[0].path = NativeString("\\\\?\\C:\\work"); }, false},
      {"parent path",
       [](CapabilityState& s) { s.acl_objects[0].restore_parent->path = NativeString("C:\\w"); },
       false},
      {"nonce byte",
       [](CapabilityState& s) { s.pending_materialization_removal->object.marker_nonce[3] ^= 1; },
       false},
      {"phase",
       [](CapabilityState& s) {
         s.pending_materialization_removal->phase = MaterializationRemovalPhase::MarkerDeleteArmed;
       },
       false},
      {"journal absent", [](CapabilityState& s) { s.pending_materialization_removal.reset(); },
       false},
      {"pipe name case",
       [](CapabilityState& s) { s.named_pipe_acls[0].name = "\\\\.\\pipe\\Tool"; }, false},
      {"dacl flag", [](CapabilityState& s) { s.acl_objects[0].current.protected_dacl = false; },
       false},
      {"one entry more", [](CapabilityState& s) { s.entries.push_back(s.entries[1]); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilityState changed = base;
    c.change(changed);
    EXPECT_EQ(CapabilityState::read_back_equals(base, changed), c.equal);
    EXPECT_EQ(CapabilityState::read_back_equals(changed, base), c.equal);
  }
}

}  // namespace
}  // namespace quillmere::windows::capability
