// The gateway's small asynchronous toolkit on Asio's single-threaded
// runtime: waits that end by a wake or by cancellation, a notifier that
// keeps one permit, a counting semaphore, tasks that can be aborted and
// joined, a set of tasks aborted with it, and a wait for the first of
// several operations started in a random order.
//
// Nothing stops by being dropped: a task ends through abort() (or its set's
// destruction) at its next suspension point, and whatever a task uses it
// holds by shared ownership, so no coroutine outlives its state.
//
//   TaskSet<Result<void, GatewayError>> tasks(executor);
//   tasks.spawn(tunnel(std::move(stream)));
//   while (auto done = co_await tasks.join_next()) ...
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/result.h"
#include "network-proxy/gateway_error.h"

namespace quillmere::network_proxy {

namespace detail {

// Runs a completion handler later on its own executor, never inside the
// call that decided its outcome.
template <class Handler>
void complete_later(Handler handler, boost::system::error_code ec) {
  auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::post(executor, boost::asio::append(std::move(handler), ec));
}

// The waiters of one condition. A wait completes with success when woken
// and with operation_aborted when cancelled through its cancellation slot
// or when the queue goes away. Waiters are woken in the order they came.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    while (!waiters_.empty()) finish(waiters_.begin(), boost::asio::error::operation_aborted);
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->add(std::move(handler)); }, token);
  }

  template <class Handler>
  void add(Handler handler) {
    // Without an executor of its own the completion would run on the
    // system's thread pool, off the runtime's thread: wrap such a wait in a
    // coroutine (co_spawn) before handing it to a parallel group.
    static_assert(
        !requires {
          typename boost::asio::associated_executor<
              Handler>::asio_associated_executor_is_unspecialised;
        }, "a wait needs a handler with an associated executor");
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    auto it = waiters_.insert(waiters_.end(),
                              Waiter{std::make_unique<Pending<Handler>>(std::move(handler)), slot});
    if (slot.is_connected()) {
      slot.assign([this, it](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        // Running inside the slot's own handler: the slot is left as it is
        // and is replaced by the waiter's next operation.
        std::unique_ptr<PendingBase> pending = std::move(it->pending);
        waiters_.erase(it);
        pending->complete(boost::asio::error::operation_aborted);
      });
    }
  }

  bool wake_one() {
    if (waiters_.empty()) return false;
    finish(waiters_.begin(), {});
    return true;
  }
  std::size_t wake_all() {
    std::size_t woken = 0;
    for (; !waiters_.empty(); ++woken) finish(waiters_.begin(), {});
    return woken;
  }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

 private:
  struct PendingBase {
    virtual ~PendingBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Pending final : PendingBase {
    explicit Pending(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override { complete_later(std::move(handler), ec); }
    Handler handler;
  };
  struct Waiter {
    std::unique_ptr<PendingBase> pending;
    boost::asio::cancellation_slot slot;
  };
  using List = std::list<Waiter>;

  void finish(List::iterator it, boost::system::error_code ec) {
    Waiter waiter = std::move(*it);
    waiters_.erase(it);
    if (waiter.slot.is_connected()) waiter.slot.clear();
    waiter.pending->complete(ec);
  }

  List waiters_;
};

}  // namespace detail

// A single-permit notifier: a signal wakes one waiter; with nobody waiting
// it stores one permit (further signals add none), which the next wait
// consumes at once.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    if (!waiters_.wake_one()) permit_ = true;
  }
  // Takes the stored permit, if there is one, without waiting.
  bool try_consume() { return std::exchange(permit_, false); }
  bool has_permit() const { return permit_; }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (std::exchange(this->permit_, false)) {
            detail::complete_later(std::move(handler), {});
            return;
          }
          this->waiters_.add(std::move(handler));
        },
        token);
  }
  boost::asio::awaitable<void> wait() { co_await async_wait(boost::asio::use_awaitable); }

 private:
  bool permit_ = false;
  detail::WaitQueue waiters_;
};

// A counting semaphore of at most 2^61 - 1 permits. A permit keeps the
// semaphore alive by itself and gives itself back when destroyed; a
// returned permit goes to the longest waiter first. Waiting is for the
// runtime's thread only; try_acquire and permits may be used anywhere.
class Semaphore {
 public:
  static constexpr uint64_t kMaxPermits = (uint64_t{1} << 61) - 1;

  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
    void release() {
      if (semaphore_) std::exchange(semaphore_, nullptr)->release();
    }
    std::shared_ptr<Semaphore> semaphore_;
  };

  // More permits than the maximum are the maximum.
  explicit Semaphore(uint64_t permits) : available_(std::min(permits, kMaxPermits)) {}

  // A permit, or nothing when all are taken.
  static std::optional<Permit> try_acquire(const std::shared_ptr<Semaphore>& semaphore) {
    uint64_t available = semaphore->available_.load(std::memory_order_acquire);
    while (available > 0) {
      if (semaphore->available_.compare_exchange_weak(available, available - 1,
                                                      std::memory_order_acq_rel)) {
        return Permit(semaphore);
      }
    }
    return std::nullopt;
  }
  // Waits for a permit, in the order of the waits.
  static boost::asio::awaitable<Permit> acquire(std::shared_ptr<Semaphore> semaphore) {
    if (std::optional<Permit> permit = try_acquire(semaphore)) co_return std::move(*permit);
    // A permit given back while we wait is handed to us by release().
    co_await semaphore->waiters_.async_wait(boost::asio::use_awaitable);
    co_return Permit(semaphore);
  }

  uint64_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  void release() {
    if (!waiters_.wake_one()) available_.fetch_add(1, std::memory_order_acq_rel);
  }

  std::atomic<uint64_t> available_;
  detail::WaitQueue waiters_;
};

namespace detail {

template <class T>
struct TaskState {
  using Outcome = Result<T, TaskJoinError>;

  boost::asio::cancellation_signal signal;
  bool abort_requested = false;
  std::optional<Outcome> outcome;
  bool taken = false;
  WaitQueue joiners;
  std::function<void()> on_finish;

  void finish(Outcome result) {
    outcome.emplace(std::move(result));
    joiners.wake_all();
    if (on_finish) std::exchange(on_finish, nullptr)();
  }
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> task) {
  using Outcome = typename TaskState<T>::Outcome;
  std::optional<Outcome> outcome;
  try {
    if (!state->abort_requested) {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.emplace();
      } else {
        outcome.emplace(co_await std::move(task));
      }
    }
  } catch (const std::exception& e) {
    outcome.emplace(Err(TaskJoinError{false, e.what()}));
  } catch (...) {
    outcome.emplace(Err(TaskJoinError{false, "unknown exception"}));
  }
  // An aborted task counts as cancelled, whatever it made of the abort.
  if (state->abort_requested) outcome.emplace(Err(TaskJoinError{true, {}}));
  state->finish(std::move(*outcome));
}

// Starts the task; it may run up to its first suspension before this
// returns, so the state must be complete before. The runtime keeps the
// task's cancellation state in the signal's slot and reads it once more
// after the task's body has ended (and dropped its state): the completion
// handler holds the state, and with it the signal, until the runtime is
// done with both.
template <class T, class Executor>
void start_task(const Executor& executor, const std::shared_ptr<TaskState<T>>& state,
                boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(executor, run_task(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                            [state](const std::exception_ptr&) {}));
}

}  // namespace detail

// The handle of a spawned task. Destroying it leaves the task running;
// abort() stops it at its next suspension point, and join() then gives a
// cancelled TaskJoinError. A task that throws gives the exception's text.
template <class T>
class TaskHandle {
 public:
  using Outcome = Result<T, TaskJoinError>;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  void abort() {
    // A task that has ended, whether or not its outcome was taken, has no
    // operation left to cancel.
    if (!state_ || state_->outcome || state_->taken || state_->abort_requested) return;
    state_->abort_requested = true;
    state_->signal.emit(boost::asio::cancellation_type::terminal);
  }
  bool is_finished() const { return state_ && (state_->outcome || state_->taken); }
  bool valid() const { return state_ != nullptr; }

  // Waits for the end of the task and takes its outcome; once per task.
  boost::asio::awaitable<Outcome> join() {
    std::shared_ptr<detail::TaskState<T>> state = state_;
    while (!state->outcome) co_await state->joiners.async_wait(boost::asio::use_awaitable);
    state->taken = true;
    Outcome outcome = std::move(*state->outcome);
    state->outcome.reset();
    co_return outcome;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts a task on the executor. on_finish, if given, runs once when the
// task has ended, on the runtime's thread.
template <class T, class Executor>
TaskHandle<T> spawn_task(const Executor& executor, boost::asio::awaitable<T> task,
                         std::function<void()> on_finish = nullptr) {
  auto state = std::make_shared<detail::TaskState<T>>();
  state->on_finish = std::move(on_finish);
  TaskHandle<T> handle(state);
  detail::start_task(executor, state, std::move(task));
  return handle;
}

// Handles whose tasks are aborted when the handles go away, for a list of
// tasks that must not outlive whoever holds it.
template <class T>
class AbortingHandles {
 public:
  AbortingHandles() = default;
  AbortingHandles(AbortingHandles&&) noexcept = default;
  AbortingHandles& operator=(AbortingHandles&& other) noexcept {
    abort_all();
    handles_ = std::move(other.handles_);
    return *this;
  }
  ~AbortingHandles() { abort_all(); }

  void push_back(TaskHandle<T> handle) { handles_.push_back(std::move(handle)); }
  void abort_all() {
    for (TaskHandle<T>& handle : handles_) handle.abort();
  }
  std::vector<TaskHandle<T>>& handles() { return handles_; }
  std::size_t size() const { return handles_.size(); }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<TaskHandle<T>> handles_;
};

// A set of tasks whose outcomes are taken one at a time, in the order the
// tasks end. Destroying the set aborts every task still in it.
template <class T>
class TaskSet {
 public:
  using Outcome = Result<T, TaskJoinError>;

  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), core_(std::make_shared<Core>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(boost::asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    auto it = core_->running.insert(core_->running.end(), TaskHandle<T>(state));
    std::weak_ptr<Core> weak = core_;
    state->on_finish = [weak, it] {
      std::shared_ptr<Core> core = weak.lock();
      if (!core) return;
      core->finished.push_back(std::move(*it));
      core->running.erase(it);
      core->waiters.wake_one();
    };
    detail::start_task(executor_, state, std::move(task));
  }

  // The outcome of the next task to end; nothing when the set is empty.
  boost::asio::awaitable<std::optional<Outcome>> join_next() {
    std::shared_ptr<Core> core = core_;
    while (core->finished.empty()) {
      if (core->running.empty()) co_return std::nullopt;
      co_await core->waiters.async_wait(boost::asio::use_awaitable);
    }
    TaskHandle<T> handle = std::move(core->finished.front());
    core->finished.pop_front();
    co_return co_await handle.join();
  }

  void abort_all() {
    for (TaskHandle<T>& handle : core_->running) handle.abort();
  }
  std::size_t size() const { return core_->running.size() + core_->finished.size(); }
  bool empty() const { return size() == 0; }

 private:
  struct Core {
    std::list<TaskHandle<T>> running;
    std::deque<TaskHandle<T>> finished;
    detail::WaitQueue waiters;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
};

namespace detail {
// A random order of n positions; not for anything that must be secret.
std::vector<std::size_t> random_order(std::size_t n);
}  // namespace detail

// Runs the contenders at once, started in a random order so that none is
// favoured when several are ready together, and gives the index and value
// of the first to end. The others are cancelled and have ended when this
// returns. T must be default-constructible.
template <class T>
boost::asio::awaitable<std::pair<std::size_t, T>> first_of(
    std::vector<boost::asio::awaitable<T>> contenders) {
  namespace asio = boost::asio;
  if (contenders.empty()) throw std::invalid_argument("first_of needs a contender");
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::size_t> order = detail::random_order(contenders.size());
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<T>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(contenders.size());
  for (std::size_t index : order)
    ops.push_back(asio::co_spawn(executor, std::move(contenders[index]), asio::deferred));
  auto [completion, failures, values] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::size_t first = completion.front();
  if (failures[first]) std::rethrow_exception(failures[first]);
  co_return std::pair<std::size_t, T>(order[first], std::move(values[first]));
}

}  // namespace quillmere::network_proxy
