// The mutex of the layer's process-wide state. A fork copies only the
// thread that calls it: a lock another thread held at that moment would stay
// held in the child for ever, and the child's first layer call would hang.
// On Linux every such mutex is therefore taken, all together, across each
// fork and released on both sides, so that the child finds them free and the
// state they guard whole. Windows has no fork.
//
// Only for short sections that wait on no other thread of the process: a
// fork waits for every section in progress. An object that holds one is
// made at load (at namespace scope, or a function's static that a
// namespace-scope reference makes then): a fork while another thread makes
// a function's static would leave the child waiting for that thread.
#pragma once

#include <mutex>

namespace quillmere::win32 {

#ifdef _WIN32
using ForkSafeMutex = std::mutex;
#else
class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};
#endif

}  // namespace quillmere::win32
