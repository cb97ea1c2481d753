// The fork handlers of the layer's process-wide mutexes (win32/fork_safe_mutex.h).
#include "win32/fork_safe_mutex.h"
#include "win32/standin/fork_without_locks.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillmere::win32 {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::mutex*> all;   // guarded by mutex
  std::uint64_t version = 0;      // guarded by mutex: changes with the list
  std::vector<std::mutex*> held;  // taken for the fork in progress, the registry's last
};

void lock_all();
void unlock_all();

// Set by ForkWithoutLocks on its thread.
thread_local bool t_fork_without_locks = false;

Registry& registry() {
  // Never destroyed: a fork may come while the process exits.
  static Registry* instance = [] {
    auto* made = new Registry;
    ::pthread_atfork(lock_all, unlock_all, unlock_all);
    return made;
  }();
  return *instance;
}

// Takes every registered mutex and the registry's own. A thread may hold one
// of them while it takes another, in any order, or register a new one: so,
// as std::lock does, no lock is waited for while another is held.
void lock_all() {
  if (t_fork_without_locks) return;
  Registry& r = registry();
  for (;;) {
    std::vector<std::mutex*> locks;
    std::uint64_t version;
    {
      std::lock_guard hold(r.mutex);
      locks = r.all;
      version = r.version;
    }
    locks.push_back(&r.mutex);
    std::size_t first = locks.size() - 1;
    for (;;) {
      locks[first]->lock();
      std::size_t failed = locks.size();
      for (std::size_t i = 0; i < locks.size() && failed == locks.size(); ++i) {
        if (i != first && !locks[i]->try_lock()) failed = i;
      }
      if (failed == locks.size()) break;
      for (std::size_t i = 0; i < failed; ++i) {
        if (i != first) locks[i]->unlock();
      }
      locks[first]->unlock();
      first = failed;
      std::this_thread::yield();
    }
    if (r.version == version) {
      r.held = std::move(locks);
      return;
    }
    // A mutex came or went before the registry's own was taken.
    for (std::mutex* lock : locks) lock->unlock();
  }
}

// In the parent and in the child alike: the child's copies belong to its one
// thread, the copy of the one that forked.
void unlock_all() {
  if (t_fork_without_locks) return;
  Registry& r = registry();
  std::vector<std::mutex*> locks = std::move(r.held);
  r.held.clear();
  for (std::mutex* lock : locks) lock->unlock();
}

}  // namespace

ForkWithoutLocks::ForkWithoutLocks() { t_fork_without_locks = true; }
ForkWithoutLocks::~ForkWithoutLocks() { t_fork_without_locks = false; }

ForkSafeMutex::ForkSafeMutex() {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  r.all.push_back(&mutex_);
  ++r.version;
}

ForkSafeMutex::~ForkSafeMutex() {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  std::erase(r.all, &mutex_);
  ++r.version;
}

}  // namespace quillmere::win32
