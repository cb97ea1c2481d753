// A mutex that records when its holder left by an exception, so that later
// holders can refuse state that may be half-changed. Where a record's
// changes cannot be left half-done (a stored instant, an appended handle),
// a plain mutex serves and poisoning does not apply.
//
//   PoisonableMutex mutex;
//   auto guard = mutex.lock();
//   if (guard.poisoned()) return Err(...);
#pragma once

#include <exception>
#include <mutex>

namespace quillmere::network_proxy {

class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    // Whether an earlier holder left by an exception.
    bool poisoned() const { return owner_.poisoned_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : lock_(owner.mutex_), owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    std::unique_lock<std::mutex> lock_;
    PoisonableMutex& owner_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace quillmere::network_proxy
