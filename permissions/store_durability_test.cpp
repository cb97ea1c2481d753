// Crash safety and concurrency of the grant store: a write that fails or
// dies at any step leaves the old store or the new one, and concurrent
// writers in several processes and threads lose nothing. The other
// processes are this test program started again in a role of
// StoreDurabilityChild.Role, on the same test machine.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "permissions/store.h"
#include "permissions/store_fixture_testing.h"
#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/process.h"

namespace quillmere::permissions {
namespace {

using store_testing::grant_of;
using store_testing::request_of;
using store_testing::StoreTest;

constexpr char16_t kRoleFilter[] = u"--gtest_filter=StoreDurabilityChild.Role";
constexpr std::uint64_t kFarExpiry = 2'000'000'000;
// The exit code of a role whose get found no grant.
constexpr win32::DWORD kFoundNone = 2;

std::u16string utf16(const std::string& text) { return NativeString(text).to_utf16(); }

// Starts this program in a role: the action, the store path and the
// action's arguments. The child shares the test machine.
win32::Win32Result<win32::ProcessInformation> start_child(const std::vector<std::string>& role) {
  std::vector<std::u16string> arguments{win32::module_file_name().value_or(u""), kRoleFilter};
  for (const std::string& argument : role) arguments.push_back(utf16(argument));
  win32::StartupInfo startup;
  return win32::CreateProcessW(std::nullopt, win32::join_command_line(arguments), nullptr, nullptr,
                               false, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                               std::nullopt, startup);
}

// The exit code of the child once it has ended; -1 when it could not be run.
std::int64_t exit_code_of(const win32::ProcessInformation& child) {
  if (!win32::WaitForSingleObject(child.hProcess, INFINITE)) return -1;
  auto code = win32::GetExitCodeProcess(child.hProcess);
  return code ? std::int64_t{*code} : -1;
}

std::int64_t run_child(const std::vector<std::string>& role) {
  auto child = start_child(role);
  if (!child) return -1;
  return exit_code_of(*child);
}

// A role, or a skip when the program was not started as a child:
//   put <store> <n> [<call> <nth>]     puts request n, the nth use of the call
//                                      from then on ending the process with 3
//   revoke-all <store> [<call> <nth>]  the same for a revoke_all
//   put-many <store> <first> <count>   puts requests first .. first+count-1
//   find <store> <n>                   0 when request n's grant, expiring at
//                                      kFarExpiry, is found; kFoundNone
// Any failure of the store exits with 1.
TEST(StoreDurabilityChild, Role) {
  std::vector<std::u16string> arguments = win32::split_command_line(win32::GetCommandLineW());
  if (arguments.size() < 4 || arguments[1] != kRoleFilter) {
    GTEST_SKIP() << "runs only as a child of the durability tests";
  }
  std::vector<std::string> role;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    role.push_back(utf16_to_utf8_lossy(arguments[i]));
  }
  auto store = PermissionStore::open(NativeString(role[1]));
  if (!store) win32::ExitProcess(1);
  auto arm = [&](std::size_t at) {
    if (role.size() > at + 1) win32::testing::exit_at_call(role[at], std::stoull(role[at + 1]), 3);
  };
  if (role[0] == "put") {
    PermissionRequest request = request_of(std::stoi(role[2]));
    arm(3);
    win32::ExitProcess(store->put(grant_of(request), request) ? 0 : 1);
  }
  if (role[0] == "revoke-all") {
    arm(2);
    win32::ExitProcess(store->revoke_all() ? 0 : 1);
  }
  if (role[0] == "put-many") {
    int first = std::stoi(role[2]);
    for (int i = 0; i < std::stoi(role[3]); ++i) {
      PermissionRequest request = request_of(first + i);
      if (!store->put(grant_of(request), request)) win32::ExitProcess(1);
    }
    win32::ExitProcess(0);
  }
  if (role[0] == "find") {
    PermissionRequest request = request_of(std::stoi(role[2]));
    auto found = store->get(request);
    if (!found) win32::ExitProcess(1);
    if (!*found) win32::ExitProcess(kFoundNone);
    win32::ExitProcess(**found == grant_of(request, kFarExpiry) ? 0 : 1);
  }
  win32::ExitProcess(1);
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
    QM_SKIP_WITHOUT_FILE_DACLS();
    old_request_ = request_of(kOld);
    new_request_ = request_of(kNew);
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

  // The role of a child putting the new request, ending at the call's nth use.
  std::vector<std::string> put_new_in_child(const CallPoint& point, int nth) const {
    return {"put", path_.wtf8(), std::to_string(kNew), point.call, std::to_string(nth)};
  }

  static constexpr int kOld = 1;
  static constexpr int kNew = 2;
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
      std::int64_t code = run_child(put_new_in_child(point, nth));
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
      std::int64_t code = run_child({"revoke-all", path_.wtf8(), point.call, std::to_string(nth)});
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
  std::vector<win32::ProcessInformation> children;
  for (int p = 0; p < kProcesses; ++p) {
    auto child = start_child(
        {"put-many", path_.wtf8(), std::to_string(100 * (p + 1)), std::to_string(kPutsEach)});
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  for (const win32::ProcessInformation& child : children) EXPECT_EQ(exit_code_of(child), 0);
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
  ASSERT_TRUE(open_store().put(grant_of(request, kFarExpiry), request));
  EXPECT_EQ(run_child({"find", path_.wtf8(), "1"}), 0);
  ASSERT_TRUE(open_store().put(grant_of(request, 1), request));
  EXPECT_EQ(run_child({"find", path_.wtf8(), "1"}), kFoundNone);
}

}  // namespace
}  // namespace quillmere::permissions
