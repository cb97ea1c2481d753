/*
 * Checks byte-range file locks between handles, threads and processes. The fixture tests open one
 * lock file several times, take ranges with LockFileEx and look at what a rival handle is refused
 * or granted. A lock belongs to the open file object, so two opens conflict even inside one
 * process, while a duplicated handle shares the lock. Nothing is written to the file: the ranges
 * lie past its end, which locking allows. The HoldLock role runs in a child process for the last
 * test, which shows that a lock goes when its process ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/child_role_testing.h"
#include "win32/file.h"
#include "win32/file_testing.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32 {
namespace {

using testing::kShareAll;

// A conflict has to come back as an error. Without this flag the call would wait, and in the
// single-threaded tests nobody would be left to release the rival lock. With no exclusive flag the
// lock is shared.
constexpr DWORD kTry = LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kTryExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

// The start of a range comes from the overlapped structure and its length from two DWORD
// arguments, low part first: a length of 2, 0 at(10) covers bytes 10 and 11.
Overlapped at(DWORD offset) { return Overlapped{offset, 0}; }

class LockTest : public ::testing::Test {
 protected:
  // Each call makes a new file object, which is what lets the handles conflict. OPEN_ALWAYS
  // creates the file on the first call and opens it on later ones. A failed open is recorded and
  // gives an empty handle, so the test goes on to fail in its lock calls.
  Handle open_lock_file(DWORD access = GENERIC_READ | GENERIC_WRITE) {
    auto file =
        CreateFileW(lock_path_, access, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(file.has_value());
    return file ? std::move(*file) : Handle();
  }
  // Must stay ahead of lock_path_, which can be built from machine.root() during initialisation.
  standin::TestMachine machine;
#ifdef _WIN32
  const std::u16string lock_path_ = utf8_to_utf16(machine.root()) + u"\\capabilities.lock";
#else
  const std::u16string lock_path_ = u"C:\\ProgramData\\capabilities.lock";
#endif
};

TEST_F(LockTest, TwoHandlesOfOneProcessExcludeEachOther) {
  Handle first = open_lock_file();
  Handle second = open_lock_file(FILE_GENERIC_READ);  // read access suffices for any lock
  ASSERT_TRUE(LockFileEx(first, kTryExclusive, 0, 1, 0, at(0)).has_value());
  EXPECT_EQ(LockFileEx(second, kTryExclusive, 0, 1, 0, at(0)).error(), ERROR_LOCK_VIOLATION);
  // An exclusive lock keeps out shared requests as well.
  EXPECT_EQ(LockFileEx(second, kTry, 0, 1, 0, at(0)).error(), ERROR_LOCK_VIOLATION);
  // Other bytes are independent.
  ASSERT_TRUE(LockFileEx(second, kTryExclusive, 0, 1, 0, at(1)).has_value());
  ASSERT_TRUE(UnlockFileEx(first, 0, 1, 0, at(0)).has_value());
  EXPECT_TRUE(LockFileEx(second, kTryExclusive, 0, 1, 0, at(0)).has_value());
}

TEST_F(LockTest, SharedLocksCoexistAndExcludeExclusive) {
  Handle a = open_lock_file();
  Handle b = open_lock_file();
  Handle c = open_lock_file();
  ASSERT_TRUE(LockFileEx(a, kTry, 0, 1, 0, at(1)).has_value());
  ASSERT_TRUE(LockFileEx(b, kTry, 0, 1, 0, at(1)).has_value());
  EXPECT_EQ(LockFileEx(c, kTryExclusive, 0, 1, 0, at(1)).error(), ERROR_LOCK_VIOLATION);
  ASSERT_TRUE(UnlockFileEx(a, 0, 1, 0, at(1)).has_value());
  // One shared holder is left, and that is enough to refuse an exclusive lock; it is granted only
  // after b has let go too.
  EXPECT_EQ(LockFileEx(c, kTryExclusive, 0, 1, 0, at(1)).error(), ERROR_LOCK_VIOLATION);
  ASSERT_TRUE(UnlockFileEx(b, 0, 1, 0, at(1)).has_value());
  EXPECT_TRUE(LockFileEx(c, kTryExclusive, 0, 1, 0, at(1)).has_value());
}

TEST_F(LockTest, LocksBelongToTheFileObject) {
  Handle file = open_lock_file();
  Handle other = open_lock_file();
  // The duplicate is a second handle to the same file object, unlike a second open.
  auto duplicate = DuplicateHandle(file, 0, false, DUPLICATE_SAME_ACCESS);
  ASSERT_TRUE(duplicate.has_value());
  ASSERT_TRUE(LockFileEx(file, kTryExclusive, 0, 1, 0, at(0)).has_value());
  // One file object never holds an exclusive range twice (Windows would wait forever).
  EXPECT_EQ(LockFileEx(*duplicate, kTryExclusive, 0, 1, 0, at(0)).error(), ERROR_LOCK_VIOLATION);
  // The duplicate shares the lock: it keeps it after the original closes and can release it.
  file.reset();
  EXPECT_EQ(LockFileEx(other, kTryExclusive, 0, 1, 0, at(0)).error(), ERROR_LOCK_VIOLATION);
  ASSERT_TRUE(UnlockFileEx(*duplicate, 0, 1, 0, at(0)).has_value());
  EXPECT_TRUE(LockFileEx(other, kTryExclusive, 0, 1, 0, at(0)).has_value());
  // Closing the last handle releases what it holds.
  other.reset();
  // The duplicate's object gave up byte 0 earlier, so it can take the lock afresh once other is
  // closed.
  EXPECT_TRUE(LockFileEx(*duplicate, kTryExclusive, 0, 1, 0, at(0)).has_value());
}

TEST_F(LockTest, UnlockNeedsTheRangeAsLocked) {
  if (quillmere::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's UnlockFileEx of a range not locked fails with ERROR_LOCK_VIOLATION "
                    "where Windows gives ERROR_NOT_LOCKED (STATUS_RANGE_NOT_LOCKED)";
  }
  Handle file = open_lock_file();
  EXPECT_EQ(UnlockFileEx(file, 0, 1, 0, at(0)).error(), ERROR_NOT_LOCKED);
  ASSERT_TRUE(LockFileEx(file, kTryExclusive, 0, 4, 0, at(0)).has_value());
  // The locked range is bytes 0 to 3. An unlock must name the same start and length, so part of a
  // range cannot be released.
  EXPECT_EQ(UnlockFileEx(file, 0, 1, 0, at(0)).error(), ERROR_NOT_LOCKED);
}

TEST_F(LockTest, UnlockingOneRangeKeepsTheOthers) {
  Handle file = open_lock_file();
  // Two shared ranges of one object: unlocking one keeps the other.
  Handle shared = open_lock_file();
  Handle rival = open_lock_file();
  ASSERT_TRUE(LockFileEx(shared, kTry, 0, 2, 0, at(10)).has_value());
  // The ranges cover bytes 10 to 11 and 11 to 12, so both hold byte 11. After the first is
  // unlocked, byte 11 must stay locked and byte 10 be free; a record kept per byte instead of per
  // range would lose byte 11.
  ASSERT_TRUE(LockFileEx(shared, kTry, 0, 2, 0, at(11)).has_value());
  ASSERT_TRUE(UnlockFileEx(shared, 0, 2, 0, at(10)).has_value());
  EXPECT_EQ(LockFileEx(rival, kTryExclusive, 0, 1, 0, at(11)).error(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(LockFileEx(rival, kTryExclusive, 0, 1, 0, at(10)).has_value());
  // The third argument is reserved and must be 0.
  EXPECT_EQ(LockFileEx(file, 0x2, 1, 1, 0, at(20)).error(), ERROR_INVALID_PARAMETER);
  Handle none;
  EXPECT_EQ(LockFileEx(none, kTry, 0, 1, 0, at(0)).error(), ERROR_INVALID_HANDLE);
}

TEST_F(LockTest, ABlockingLockWaitsForTheOtherThread) {
  Handle holder = open_lock_file();
  ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, at(0)).has_value());
  std::atomic<bool> acquired{false};
  std::atomic<bool> released{false};
  // A plain bool will do: the waiter writes it and this thread reads it only after the join.
  bool acquired_after_release = false;
  std::thread waiter([&] {
    // The thread needs a file object of its own to be a rival of holder.
    Handle mine = open_lock_file();
    if (LockFileEx(mine, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, at(0))) {
      acquired_after_release = released.load();
      acquired = true;
    }
  });
  // Gives the waiter time to reach the lock. If it starts late, the check below still holds, so a
  // slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  // Set before the unlock. The other way round, the waiter could get the lock and read false
  // before this line ran.
  released = true;
  ASSERT_TRUE(UnlockFileEx(holder, 0, 1, 0, at(0)).has_value());
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(acquired_after_release);
}

// The other process (see the test below): locks byte 1 of the file it is
// given, says so, and dies holding the lock when told to go on.
QM_TEST_ROLE(HoldLock) {
  if (arguments.size() != 1) return 2;
  auto file = CreateFileW(arguments[0], GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  testing_child::answer_parent(file && LockFileEx(*file, kTryExclusive, 0, 1, 0, at(1)) ? 'y'
                                                                                        : 'n');
  // _Exit runs no destructors, so the handle is not closed by this code and the release is left to
  // the system.
  std::_Exit(0);  // dies holding the lock
}

TEST_F(LockTest, AnotherProcessIsExcludedUntilItDies) {
  testing_child::RoleChild child("HoldLock", {lock_path_});
  // The 'y' means the child already holds byte 1; trying earlier would race with its start.
  ASSERT_EQ(child.answer(), 'y');
  Handle file = open_lock_file();
  EXPECT_EQ(LockFileEx(file, kTry, 0, 1, 0, at(1)).error(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(LockFileEx(file, kTryExclusive, 0, 1, 0, at(2)).has_value());
  // The child must have ended before the next line, which expects byte 1 to be free.
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(LockFileEx(file, kTryExclusive, 0, 1, 0, at(1)).has_value());
}

}  // namespace
}  // namespace quillmere::win32
