// Crash safety and concurrency of the grant store: a write that fails or
// dies at any step leaves the old store or the new one, and concurrent
// writers in several processes and threads lose nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "permissions/store.h"
#include "permissions/store_fixture_testing.h"

namespace quillmere::permissions {
namespace {

using store_testing::grant_of;
using store_testing::request_of;
using store_testing::StoreTest;

// Runs `body` in a forked copy of this process and returns its exit code
// (-1 when it did not exit normally). The copy shares the machine root.
int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> stored_keys(const NativeString& path) {
  auto document = PermissionStore::load_document(path);
  EXPECT_TRUE(document) << document.error().display();
  std::set<std::string> keys;
  if (document) {
    for (const auto& [key, grant] : document->grants) keys.insert(key);
  }
  return keys;
}

// Every layer call a write makes, and how often each may come up in one put.
struct CallPoint {
  const char* call;
  int uses;
};
constexpr CallPoint kWriteCalls[] = {
    {"GetFileAttributesExW", 2},
    {"CreateFileW", 5},
    {"GetFileInformationByHandleEx", 4},
    {"GetSecurityInfo", 5},
    {"SetKernelObjectSecurity", 2},
    {"LockFileEx", 2},
    {"GetFileSizeEx", 2},
    {"ReadFile", 3},
    {"WriteFile", 2},
    {"FlushFileBuffers", 2},
    {"CloseHandle", 2},
    {"MoveFileExW", 2},
    {"SetFileInformationByHandle", 2},
    {"UnlockFileEx", 2},
};

class StoreDurability : public StoreTest {
 protected:
  void SetUp() override {
    old_request_ = request_of(1);
    new_request_ = request_of(2);
    old_keys_ = {old_request_.digest_hex()};
    new_keys_ = {old_request_.digest_hex(), new_request_.digest_hex()};
  }
  void reset_to_old() {
    StoreDocument document;
    ASSERT_TRUE(PermissionStore::write_document(path_, document));
    store_ = open_store();
    ASSERT_TRUE(store_->put(grant_of(old_request_), old_request_));
  }
  // Through a handle opened beforehand, so that the calls counted are the put's.
  Result<void, PermissionStoreError> put_new() {
    return store_->put(grant_of(new_request_), new_request_);
  }

  std::optional<PermissionStore> store_;

  PermissionRequest old_request_ = request_of(0);
  PermissionRequest new_request_ = request_of(0);
  std::set<std::string> old_keys_;
  std::set<std::string> new_keys_;
};

// A failure reported by any call of a write: the store is the old one, or -
// only once the move has happened - the new one; the error is told.
TEST_F(StoreDurability, AFailureAtAnyStepLeavesTheOldOrTheNewStore) {
  int failed = 0;
  for (const CallPoint& point : kWriteCalls) {
    for (int nth = 1; nth <= point.uses; ++nth) {
      reset_to_old();
      win32::testing::fail_call(point.call, nth, ERROR_DISK_FULL);
      auto put = put_new();
      win32::testing::clear_faults();
      std::set<std::string> keys = stored_keys(path_);
      std::string where = std::string(point.call) + " #" + std::to_string(nth);
      if (put) {
        EXPECT_EQ(keys, new_keys_) << where;
      } else {
        ++failed;
        EXPECT_TRUE(keys == old_keys_ || keys == new_keys_)
            << where << ": " << put.error().display();
      }
      // The store stays usable: the lock was released and the next write works.
      ASSERT_TRUE(put_new()) << where;
      EXPECT_EQ(stored_keys(path_), new_keys_) << where;
    }
  }
  EXPECT_GT(failed, 10);

  struct Expected {
    const char* call;
    int nth;
    bool new_store;
  };
  for (const Expected& e : std::initializer_list<Expected>{
           {"WriteFile", 1, false},
           {"FlushFileBuffers", 1, false},
           {"CloseHandle", 1, false},
           {"MoveFileExW", 1, false},
           // The read-back of the DACL after the move (lock, load, temporary
           // file, read-back), and its opening of the store file.
           {"GetSecurityInfo", 4, true},
           {"CreateFileW", 4, true},
       }) {
    reset_to_old();
    win32::testing::fail_call(e.call, e.nth, ERROR_DISK_FULL);
    auto put = put_new();
    win32::testing::clear_faults();
    ASSERT_FALSE(put) << e.call;
    EXPECT_EQ(put.error().kind, PermissionStoreError::Kind::Write) << e.call;
    EXPECT_EQ(stored_keys(path_), e.new_store ? new_keys_ : old_keys_) << e.call;
  }
}

// A process that dies at any step of a write leaves the old store or the new
// one, and its lock dies with it.
TEST_F(StoreDurability, ACrashAtAnyStepLeavesTheOldOrTheNewStore) {
  std::set<std::string> outcomes;
  for (const CallPoint& point : kWriteCalls) {
    for (int nth = 1; nth <= point.uses; ++nth) {
      reset_to_old();
      int code = run_in_child([&] {
        win32::testing::exit_at_call(point.call, nth, 3);
        return put_new() ? 0 : 1;
      });
      std::string where = std::string(point.call) + " #" + std::to_string(nth);
      ASSERT_TRUE(code == 0 || code == 3) << where << " exited with " << code;
      std::set<std::string> keys = stored_keys(path_);
      if (code == 0) {
        EXPECT_EQ(keys, new_keys_) << where;
      } else {
        EXPECT_TRUE(keys == old_keys_ || keys == new_keys_) << where;
        outcomes.insert(where + (keys == new_keys_ ? " new" : " old"));
      }
      ASSERT_TRUE(put_new()) << where;
    }
  }
  for (const char* expected :
       {"FlushFileBuffers #1 old", "MoveFileExW #1 old", "GetSecurityInfo #4 new",
        "WriteFile #1 old", "UnlockFileEx #1 new"}) {
    EXPECT_EQ(outcomes.count(expected), 1u) << expected;
  }
}

TEST_F(StoreDurability, ACrashDuringRevokeAllLeavesAllOrNone) {
  for (const CallPoint& point : kWriteCalls) {
    for (int nth = 1; nth <= point.uses; ++nth) {
      reset_to_old();
      ASSERT_TRUE(put_new());
      int code = run_in_child([&] {
        win32::testing::exit_at_call(point.call, nth, 3);
        return store_->revoke_all() ? 0 : 1;
      });
      std::set<std::string> keys = stored_keys(path_);
      EXPECT_TRUE(keys == new_keys_ || keys.empty()) << point.call << " #" << nth;
      if (code == 0) {
        EXPECT_TRUE(keys.empty()) << point.call << " #" << nth;
      }
    }
  }
}

TEST_F(StoreDurability, ProcessesPuttingAtOnceLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kPutsEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      PermissionStore store = PermissionStore::open(path_).value();
      for (int i = 0; i < kPutsEach; ++i) {
        PermissionRequest request = request_of(100 * (p + 1) + i);
        if (!store.put(grant_of(request), request)) ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kPutsEach; ++i) expected.insert(request_of(100 * (p + 1) + i).digest_hex());
  }
  EXPECT_EQ(stored_keys(path_), expected);
}

TEST_F(StoreDurability, ThreadsPuttingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPutsEach = 8;
  PermissionStore store = open_store();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPutsEach; ++i) {
        PermissionRequest request = request_of(100 * (t + 1) + i);
        if (!store.put(grant_of(request), request)) ++failures;
        // Readers between the writers: open loads without the lock.
        if (!PermissionStore::open(path_) || !store.get(request)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stored_keys(path_).size(), static_cast<std::size_t>(kThreads * kPutsEach));
}

TEST_F(StoreDurability, AGrantPutHereIsFoundByAnotherProcess) {
  PermissionRequest request = request_of(1);
  ASSERT_TRUE(open_store().put(grant_of(request, 2'000'000'000), request));
  EXPECT_EQ(run_in_child([&] {
              auto found = PermissionStore::open(path_).value().get(request);
              return found && *found && **found == grant_of(request, 2'000'000'000) ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(open_store().put(grant_of(request, 1), request));
  EXPECT_EQ(run_in_child(
                [&] { return PermissionStore::open(path_).value().get(request).value() ? 1 : 0; }),
            0);
}

}  // namespace
}  // namespace quillmere::permissions
