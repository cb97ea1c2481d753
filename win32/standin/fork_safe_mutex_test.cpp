#include "win32/fork_safe_mutex.h"
#include "win32/standin/fork_without_locks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace quillmere::win32 {
namespace {

using namespace std::chrono_literals;

// The child's exit code, or none when it did not end within 30 s.
std::optional<int> wait_child(pid_t child) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WEXITSTATUS(status);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// Another thread holds the lock, and while it does takes a second one and
// makes a third: the fork waits for it and the child finds all of them free.
TEST(ForkSafeMutexTest, AForkWaitsForAnotherThreadsSectionsAndTheChildFindsThemFree) {
  ForkSafeMutex held, second;
  std::atomic<bool> holding = false;
  std::thread other([&] {
    std::lock_guard hold(held);
    holding = true;
    std::this_thread::sleep_for(100ms);
    std::lock_guard also(second);
    ForkSafeMutex made;
    std::this_thread::sleep_for(50ms);
  });
  while (!holding) std::this_thread::yield();
  pid_t child = ::fork();
  if (child == 0) ::_exit(held.try_lock() && second.try_lock() ? 0 : 1);
  other.join();
  EXPECT_EQ(wait_child(child), 0);
  // The parent's are free again too.
  EXPECT_TRUE(held.try_lock());
  held.unlock();
}

// A thread that holds a lock forks without the handlers taking it, where
// they would wait for that thread for ever (in a child of the test, so that
// such a wait fails the test).
TEST(ForkSafeMutexTest, AForkWithoutLocksLeavesTheThreadsOwnLockAlone) {
  pid_t tester = ::fork();
  if (tester == 0) {
    ForkSafeMutex held;
    std::lock_guard hold(held);
    ForkWithoutLocks unlocked;
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::_exit(wait_child(child) == 0 ? 0 : 1);
  }
  EXPECT_EQ(wait_child(tester), 0);
}

}  // namespace
}  // namespace quillmere::win32
