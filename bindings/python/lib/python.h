// The one include of the interpreter's API for the module, and the small
// helpers every binding file shares: an owned reference, a process-wide
// create-once cell and a scope that releases the interpreter lock.
//
// The abi3 build defines Py_LIMITED_API (CMake), so only the stable ABI is
// used; the free-threaded build compiles the same code without it.
#pragma once

#define PY_SSIZE_T_CLEAN
// The Windows interpreter's pyconfig.h marks a 64-bit build (MS_WIN64, on
// which its pointer and size widths depend) for Microsoft's compiler only;
// GCC's Windows build of the module says so itself.
#if defined(_WIN64) && defined(__GNUC__) && !defined(MS_WIN64)
#define MS_WIN64
#endif
#include <Python.h>

#include <atomic>
#include <utility>

namespace quillmere::python {

// An owned (strong) reference, released at scope end.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (or nullptr).
  explicit Ref(PyObject* owned) : object_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock (detaches the thread, in the free-threaded
// build) for the scope: the native work of a blocking call runs inside one.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() : state_(PyEval_SaveThread()) {}
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;
  ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }

  // Takes the lock back for as long as the signal handlers run (Ctrl-C's
  // raises KeyboardInterrupt); true when one raised, its error then set for
  // the caller to return with. A blocking call asks it at least every 100 ms,
  // as the interpreter's own blocking calls do.
  bool signalled() {
    PyEval_RestoreThread(state_);
    const bool raised = PyErr_CheckSignals() < 0;
    state_ = PyEval_SaveThread();
    return raised;
  }
  // signalled(), as the interruption of a native call.
  auto interrupt() {
    return [this] { return signalled(); };
  }

 private:
  PyThreadState* state_;
};

// A lock that is constant-initialised, so that the cells holding one need no
// dynamic initialisation: MinGW-w64's std::mutex is not (its libstdc++ makes
// each mutex with a call). A waiter sleeps on the flag (C++20 atomic wait);
// the cells' creations are rare and short, so this needs no fairness.
class ConstantLock {
 public:
  constexpr ConstantLock() = default;
  ConstantLock(const ConstantLock&) = delete;
  ConstantLock& operator=(const ConstantLock&) = delete;

  void lock() {
    while (held_.test_and_set(std::memory_order_acquire))
      held_.wait(true, std::memory_order_relaxed);
  }
  void unlock() {
    held_.clear(std::memory_order_release);
    held_.notify_one();
  }

 private:
  std::atomic_flag held_;
};

// A process-wide object made at most once and kept until the process ends.
// A thread that finds the creation under way waits for it with the
// interpreter lock released, so a creator that needs the lock (an import, a
// base type's own cell) cannot deadlock against it. A failed creation stores
// nothing: the next use tries again.
class OnceCell {
 public:
  constexpr OnceCell() = default;

  // create() runs with the interpreter lock held and returns a new reference,
  // or nullptr with the Python error set. Returns a borrowed reference.
  template <class Create>
  PyObject* get_or_create(Create&& create) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    {
      WithoutInterpreterLock unlocked;
      lock_.lock();
    }
    PyObject* value = value_.load(std::memory_order_acquire);
    if (value == nullptr) {
      value = create();
      if (value != nullptr) value_.store(value, std::memory_order_release);
    }
    lock_.unlock();
    return value;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  ConstantLock lock_;
};

}  // namespace quillmere::python
