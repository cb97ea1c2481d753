// Native work that cannot be called off on its own (a launch, a setup
// operation waiting for its program) runs on a thread of its own, so that a
// Ctrl-C reaches the caller within windows::kInterruptPoll: the caller waits
// for it without the interpreter lock and runs the signal handlers between
// waits.
//
//   WithoutInterpreterLock released;
//   auto done = run_interruptibly(released, [directory] { return operation(directory); });
//   if (!done) ...  // KeyboardInterrupt (or the handler's own error) is set
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "bindings/python/lib/python.h"
#include "windows/backend_interface.h"

namespace quillmere::python {

// The work's result, or none when a signal handler raised meanwhile: the
// work then finishes on its thread and its result is dropped there (a
// launched command is ended by its own release, a setup program finishes on
// its own).
template <class Work>
auto run_interruptibly(WithoutInterpreterLock& released, Work work)
    -> std::optional<decltype(work())> {
  using Value = decltype(work());
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Value> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      Value value = work();
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(value));
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return work();  // no thread to be had: the work runs here, as it comes
  }
  std::unique_lock lock(shared->mutex);
  while (!shared->done.wait_for(lock, windows::kInterruptPoll,
                                [&] { return shared->result.has_value(); })) {
    lock.unlock();
    if (released.signalled()) return std::nullopt;
    lock.lock();
  }
  return std::move(shared->result);
}

}  // namespace quillmere::python
