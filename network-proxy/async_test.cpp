/*
 * Exercises the notifier, semaphore, task handles, task sets, first_of and the poisonable mutex by
 * watching what their users observe. Most asynchronous cases start coroutines, poll the runtime so
 * that they reach a wait, then signal, release or abort from outside and poll or join to see the
 * effect. The second step matters because wakes are posted to the executor instead of running
 * inside the call that causes them. The runtime is declared before the locals its coroutines refer
 * to and so is destroyed after them; each test therefore brings its coroutines to an end before it
 * returns.
 */
#include "network-proxy/async.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "network-proxy/deadline.h"
#include "network-proxy/gateway_testing.h"
#include "network-proxy/poisonable_mutex.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Runtime;
using testing::sleep_for;

// Coroutine lambdas here take what they use as parameters: a capture would
// die with the lambda object before the coroutine runs.

// Records how a coroutine left: by reaching its end or by unwinding.
struct Trace {
  std::vector<std::string> events;
};
// The destructor writes its entry on either way out, so a body that must tell them apart adds an
// event of its own before its end. The trace is held by plain pointer and must outlive the
// coroutine.
struct Unwound {
  Trace* trace;
  std::string name;
  ~Unwound() { trace->events.push_back(name + " gone"); }
};

TEST(NotifyTest, KeepsOnePermitAndWakesAWaiter) {
  Runtime runtime;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  EXPECT_TRUE(notify.has_permit());

  int woken = 0;
  // This lambda may capture because it is a named local that outlives both coroutines made from
  // it.
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await notify.wait();
    ++woken;
  };
  asio::co_spawn(runtime.context(), waiter(), asio::detached);
  asio::co_spawn(runtime.context(), waiter(), asio::detached);
  runtime.poll();
  EXPECT_EQ(woken, 1);  // the permit served one, the other waits
  EXPECT_FALSE(notify.has_permit());

  notify.notify_one();
  runtime.poll();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(notify.has_permit());  // the signal went to the waiter

  EXPECT_FALSE(notify.try_consume());
  notify.notify_one();
  EXPECT_TRUE(notify.try_consume());
}

TEST(NotifyTest, CancelledWaitTakesNoPermit) {
  Runtime runtime;
  testing::VirtualTime time;
  Notify notify;
  // The wait loses against a timer and is cancelled; a later signal is
  // stored, not given to the cancelled waiter.
  auto [index, value] = runtime.run_virtual([&]() -> asio::awaitable<std::pair<std::size_t, int>> {
    std::vector<asio::awaitable<int>> contenders;
    contenders.push_back([](Notify& notify) -> asio::awaitable<int> {
      co_await notify.wait();
      co_return 1;
    }(notify));
    contenders.push_back([]() -> asio::awaitable<int> {
      co_await sleep_for(10ms);
      co_return 2;
    }());
    co_return co_await first_of(std::move(contenders));
  }());
  // The index is the contender's place in the vector, whatever the random start order was, since
  // first_of maps it back.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value, 2);
  // Cancellation has removed the waiter from the queue, so notify_one() finds nobody to wake and
  // keeps the permit.
  notify.notify_one();
  EXPECT_TRUE(notify.has_permit());
}

TEST(SemaphoreTest, TryAcquireAtTheMaximum) {
  auto full = std::make_shared<Semaphore>(Semaphore::kMaxPermits);
  {
    std::optional<Semaphore::Permit> permit = Semaphore::try_acquire(full);
    ASSERT_TRUE(permit);
    EXPECT_EQ(full->available(), Semaphore::kMaxPermits - 1);
  }
  // The permit gave itself back when the block above ended.
  EXPECT_EQ(full->available(), Semaphore::kMaxPermits);
  // More than the maximum is the maximum.
  EXPECT_EQ(Semaphore(UINT64_MAX).available(), Semaphore::kMaxPermits);

  auto none = std::make_shared<Semaphore>(0);
  EXPECT_FALSE(Semaphore::try_acquire(none));
}

TEST(SemaphoreTest, ReturnedPermitGoesToTheFirstWaiter) {
  Runtime runtime;
  auto semaphore = std::make_shared<Semaphore>(1);
  std::optional<Semaphore::Permit> held = Semaphore::try_acquire(semaphore);
  ASSERT_TRUE(held);
  std::vector<int> order;
  // Keeps acquired permits alive after their coroutines end; clearing it is what returns them.
  std::vector<Semaphore::Permit> permits;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    permits.push_back(co_await Semaphore::acquire(semaphore));
    order.push_back(id);
  };
  asio::co_spawn(runtime.context(), waiter(1), asio::detached);
  asio::co_spawn(runtime.context(), waiter(2), asio::detached);
  // Both coroutines find no permit and queue in the order they were spawned.
  runtime.poll();
  EXPECT_TRUE(order.empty());

  // Destroying the permit wakes waiter 1 without raising the count. Until the next poll the permit
  // belongs to a coroutine that has not yet resumed.
  held.reset();
  // Handed over, never made available for a try-acquire to take first.
  EXPECT_EQ(semaphore->available(), 0u);
  EXPECT_FALSE(Semaphore::try_acquire(semaphore));
  runtime.poll();
  EXPECT_EQ(order, std::vector<int>{1});

  permits.clear();
  runtime.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // With no waiter left, the returned permit raises the count this time.
  permits.clear();
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(TaskHandleTest, OutcomesOfValueExceptionAndAbort) {
  Runtime runtime;
  auto executor = runtime.context().get_executor();

  TaskHandle<int> value = spawn_task(executor, []() -> asio::awaitable<int> { co_return 7; }());
  Result<int, TaskJoinError> seven = runtime.run(value.join());
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 7);

  TaskHandle<int> thrower = spawn_task(executor, []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // the argument is being built, before spawn_task could run.
    co_return 0;
  }());
  Result<int, TaskJoinError> boom = runtime.run(thrower.join());
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().display(), "task panicked: boom");

  // Abort of a task suspended for an hour: it unwinds at once.
  Trace trace;
  TaskHandle<void> sleeper = spawn_task(executor, [](Trace& trace) -> asio::awaitable<void> {
    Unwound guard{&trace, "sleeper"};
    co_await sleep_for(1h);
    trace.events.push_back("sleeper woke");
  }(trace));
  // Lets the task reach its sleep, so that the guard exists when the abort arrives and has
  // something to record.
  runtime.poll();
  EXPECT_FALSE(sleeper.is_finished());
  sleeper.abort();
  Result<void, TaskJoinError> aborted = runtime.run(sleeper.join());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().cancelled);
  // The missing "sleeper woke" shows that the wait ended by an exception and the rest of the body
  // was skipped.
  EXPECT_EQ(trace.events, std::vector<std::string>{"sleeper gone"});

  // Aborted before it ever ran: the body never starts.
  bool ran = false;
  TaskHandle<void> early = spawn_task(executor, [](bool& ran) -> asio::awaitable<void> {
    // The sleep comes before the flag because a spawned task may run up to its first suspension at
    // once; the flag would still be false when abort() follows.
    co_await sleep_for(1ms);
    ran = true;
  }(ran));
  early.abort();
  Result<void, TaskJoinError> never = runtime.run(early.join());
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().cancelled);
  EXPECT_FALSE(ran);
}

TEST(TaskHandleTest, AbortedTaskThatSwallowsTheErrorStillCountsAsCancelled) {
  Runtime runtime;
  TaskHandle<int> swallow =
      spawn_task(runtime.context().get_executor(), []() -> asio::awaitable<int> {
        Timer timer(co_await asio::this_coro::executor, 1h);
        boost::system::error_code ec;
        // redirect_error stores the cancellation in ec instead of throwing, so the body ends
        // normally with -1. run_task then replaces that value because an abort was requested.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return ec ? -1 : 1;
      }());
  runtime.poll();
  swallow.abort();
  Result<int, TaskJoinError> outcome = runtime.run(swallow.join());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled);
}

TEST(TaskSetTest, OutcomesInTheOrderTasksEnd) {
  Runtime runtime;
  testing::VirtualTime time;
  TaskSet<int> set(runtime.context().get_executor());
  // Spawned in an order different from the one they end in, so handing outcomes out in spawn order
  // would fail the test.
  for (int ms : {30, 10, 20}) {
    set.spawn([](int ms) -> asio::awaitable<int> {
      co_await sleep_for(std::chrono::milliseconds(ms));
      co_return ms;
    }(ms));
  }
  EXPECT_EQ(set.size(), 3u);
  std::vector<int> ends = runtime.run_virtual([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // The loop ends when join_next() gives nothing, which it does once no task is running or
    // waiting to be taken.
    while (std::optional<Result<int, TaskJoinError>> next = co_await set.join_next())
      out.push_back(next->value());
    co_return out;
  }());
  EXPECT_EQ(ends, (std::vector<int>{10, 20, 30}));
  EXPECT_TRUE(set.empty());
}

TEST(TaskSetTest, DestroyingTheSetAbortsItsTasks) {
  Runtime runtime;
  Trace trace;
  // The optional lets the test destroy the set at a chosen moment while the runtime is still there
  // to unwind the tasks.
  std::optional<TaskSet<void>> set(std::in_place, runtime.context().get_executor());
  for (std::string name : {"a", "b"}) {
    // The name is passed by value, so each coroutine keeps its own copy after the loop variable is
    // gone.
    set->spawn([](Trace& trace, std::string name) -> asio::awaitable<void> {
      Unwound guard{&trace, name};
      co_await sleep_for(1h);
    }(trace, name));
  }
  runtime.poll();
  EXPECT_TRUE(trace.events.empty());
  set.reset();
  // The destructor only requests the aborts; this poll lets the tasks finish unwinding. Their
  // on_finish then finds the set's core gone and does nothing.
  runtime.poll();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"a gone", "b gone"}));
}

TEST(AbortingHandlesTest, GoingAwayAbortsTheTasks) {
  Runtime runtime;
  Trace trace;
  {
    AbortingHandles<void> handles;
    handles.push_back(
        spawn_task(runtime.context().get_executor(), [](Trace& trace) -> asio::awaitable<void> {
          Unwound guard{&trace, "tunnel"};
          co_await sleep_for(1h);
        }(trace)));
    // Polled while the handles still exist, so the task is asleep with its guard in place when the
    // block ends.
    runtime.poll();
  }
  runtime.poll();
  EXPECT_EQ(trace.events, std::vector<std::string>{"tunnel gone"});
}

TEST(FirstOfTest, RandomStartOrderAndLosersEndFirst) {
  Runtime runtime;
  // Two contenders ready at once: the one started first wins, and the
  // order is drawn anew on each call.
  int wins[2] = {0, 0};
  // With a fair draw, the chance that one contender wins all 200 rounds is 2 in 2^200, so both
  // counts can be expected above zero.
  for (int round = 0; round < 200; ++round) {
    auto [index, value] = runtime.run([]() -> asio::awaitable<std::pair<std::size_t, int>> {
      std::vector<asio::awaitable<int>> contenders;
      contenders.push_back([]() -> asio::awaitable<int> { co_return 0; }());
      contenders.push_back([]() -> asio::awaitable<int> { co_return 1; }());
      co_return co_await first_of(std::move(contenders));
    }());
    // Each contender returns its own position, so this checks that index and value belong together
    // after the shuffle.
    EXPECT_EQ(static_cast<int>(index), value);
    ++wins[index];
  }
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);

  // The loser is cancelled and has unwound by the time the winner is given.
  Trace trace;
  // The outer lambda can capture the trace, as its temporary object lasts until run() has returned
  // the coroutine's result.
  auto [index, value] = runtime.run([&]() -> asio::awaitable<std::pair<std::size_t, int>> {
    std::vector<asio::awaitable<int>> contenders;
    contenders.push_back([](Trace& trace) -> asio::awaitable<int> {
      Unwound guard{&trace, "slow"};
      co_await sleep_for(1h);
      co_return 0;
    }(trace));
    contenders.push_back([]() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 1;
    }());
    auto result = co_await first_of(std::move(contenders));
    // The parallel group completes only after each of its operations has, so the cancelled
    // sleeper's guard writes its entry before this one.
    trace.events.push_back("returned");
    co_return result;
  }());
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"slow gone", "returned"}));
}

TEST(PoisonableMutexTest, AnExceptionLeavingTheHolderPoisons) {
  PoisonableMutex mutex;
  {
    auto guard = mutex.lock();
  }
  EXPECT_FALSE(mutex.poisoned());
  try {
    // The guard is destroyed by the unwinding, before the handler below is entered.
    auto guard = mutex.lock();
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.poisoned());
  // Locking a poisoned mutex still succeeds, and the guard reports the state. This temporary guard
  // goes at the end of the statement, so the mutex can be locked again below.
  EXPECT_TRUE(mutex.lock().poisoned());
  // An exception thrown and caught while holding it is not one that left.
  mutex.clear_poison();
  {
    // The inner handler ends the exception within the guard's scope, so the guard is later
    // destroyed by a normal exit.
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.poisoned());
}

}  // namespace
}  // namespace quillmere::network_proxy
