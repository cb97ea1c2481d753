// A hook of a test seam: a function a test sets and the code runs at one
// point of its work, as another process acting at that moment would. Only
// the live side of a seam (cmake/quillmere.cmake) holds one.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "win32/fork_safe_mutex.h"

namespace quillmere::win32 {

// Made at load, at namespace scope (win32/fork_safe_mutex.h).
template <class... Args>
class SeamHook {
 public:
  void set(std::function<void(Args...)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Runs the hook, unlocked, if one is set.
  void run(Args... args) {
    std::function<void(Args...)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }
  // Runs the hook once: it is taken away first.
  void run_once(Args... args) {
    std::function<void(Args...)> hook;
    {
      std::lock_guard lock(mutex_);
      hook.swap(hook_);
    }
    if (hook) hook(args...);
  }

 private:
  ForkSafeMutex mutex_;
  std::function<void(Args...)> hook_;
};

}  // namespace quillmere::win32
