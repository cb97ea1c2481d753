// A fork by a thread that holds one of the layer's process-wide mutexes
// (win32/fork_safe_mutex.h). While a ForkWithoutLocks lives, a fork by its
// thread takes none of them, so the thread may fork while it holds one: only
// for a child that needs none of the state they guard (it execs or exits, or
// forks such a process). vfork runs no fork handlers in glibc, but
// ThreadSanitizer turns vfork into a fork, which does.
#pragma once

namespace quillmere::win32 {

class ForkWithoutLocks {
 public:
  ForkWithoutLocks();
  ~ForkWithoutLocks();
  ForkWithoutLocks(const ForkWithoutLocks&) = delete;
  ForkWithoutLocks& operator=(const ForkWithoutLocks&) = delete;
};

}  // namespace quillmere::win32
