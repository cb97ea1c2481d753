#include "network-proxy/deadline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network-proxy/gateway_testing.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<int, int>> after(Clock::duration wait, int value) {
  Timer timer(co_await asio::this_coro::executor, wait);
  // Throws when cancelled, as most steps do.
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(RunUntilTest, StepsAgainstTheirDeadlines) {
  testing::Runtime runtime;
  testing::VirtualTime time;
  struct Case {
    Clock::duration step;
    std::optional<Clock::duration> limit;  // none: no deadline
    bool done;
  };
  const Case cases[] = {
      {5ms, 10ms, true},
      {10ms, 5ms, false},
      {1h, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Deadline deadline = c.limit ? deadline_after(Clock::now(), *c.limit) : std::nullopt;
    std::optional<Result<int, int>> outcome =
        runtime.run_virtual(run_until(deadline, after(c.step, 7)));
    EXPECT_EQ(outcome.has_value(), c.done) << c.step.count();
    if (outcome) {
      EXPECT_EQ(**outcome, 7);
    }
  }
}

// Starts the task, stops it 10 ms later while it waits under a deadline of
// an hour, and tells whether it ended as cancelled at once rather than at
// its deadline.
template <class Task>
bool stops_at_once(Task task) {
  testing::Runtime runtime;
  testing::VirtualTime time;
  const Clock::time_point start = Clock::now();
  bool stopped = runtime.run_virtual([](Task task) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto handle = spawn_task(executor, task(executor));
    Timer pause(executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
    handle.abort();
    auto joined = co_await handle.join();
    co_return !joined && joined.error().cancelled;
  }(std::move(task)));
  return stopped && Clock::now() - start < Clock::duration(1min);
}

// A step under a deadline ends when its caller is stopped, not at the
// deadline.
TEST(RunUntilTest, TheCallersCancellationReachesTheStep) {
  EXPECT_TRUE(stops_at_once([](asio::any_io_executor) -> asio::awaitable<bool> {
    auto outcome =
        co_await run_until(deadline_after(Clock::now(), Clock::duration(1h)), after(1h, 7));
    co_return outcome.has_value();
  }));
}

// Steps one after another on one step deadline, each a timer wait bound to
// the step: a step's expiry cancels its wait and no later step inherits it,
// nor an earlier step's deadline that passes while it runs, and a deadline
// earlier than the one the timer waits for still ends its step.
TEST(StepDeadlineTest, StepsInTurnAgainstTheirDeadlines) {
  testing::Runtime runtime;
  testing::VirtualTime time;
  struct Case {
    Clock::duration step;
    std::optional<Clock::duration> limit;  // none: no deadline
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {5ms, 10ms, false},
      {10ms, 5ms, true},
      {1h, std::nullopt, false},
      {5ms, 10ms, false},
      {1h, 1ms, true},
      {0ms, 1h, false},
      // The second runs past the first's deadline, the third ends sooner
      // than the second's, and so does the fifth than the fourth's.
      {5ms, 10ms, false},
      {20ms, 30ms, false},
      {10ms, 5ms, true},
      {1ms, 1h, false},
      {1h, 2ms, true},
  };
  auto run = [](const std::vector<Case>& cases) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    StepDeadline deadline(executor);
    std::vector<std::string> ends;
    for (const Case& c : cases) {
      const Clock::time_point start = Clock::now();
      StepDeadline::Step step =
          deadline.start(c.limit ? deadline_after(start, *c.limit) : std::nullopt,
                         co_await asio::this_coro::cancellation_state);
      Timer timer(executor, c.step);
      auto [ec] = co_await timer.async_wait(step.bind(kAsTuple));
      const bool timed_out = step.finish();
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ends.push_back(std::string(timed_out ? "timed out" : "done") + (ec ? " aborted " : " ") +
                     std::to_string(waited.count()));
    }
    co_return ends;
  };
  std::vector<std::string> ends = runtime.run_virtual(run(cases));
  ASSERT_EQ(ends.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.timed_out ? *c.limit : c.step);
    EXPECT_EQ(ends[i], std::string(c.timed_out ? "timed out aborted " : "done ") +
                           std::to_string(waited.count()))
        << i;
  }
}

// A stopped caller stops the step's operation at once, not at its deadline.
TEST(StepDeadlineTest, TheCallersCancellationReachesTheOperation) {
  EXPECT_TRUE(stops_at_once([](asio::any_io_executor executor) -> asio::awaitable<bool> {
    StepDeadline deadline(executor);
    StepDeadline::Step step = deadline.start(deadline_after(Clock::now(), Clock::duration(1h)),
                                             co_await asio::this_coro::cancellation_state);
    Timer timer(executor, 2h);
    auto [ec] = co_await timer.async_wait(step.bind(kAsTuple));
    co_return !ec;
  }));
}

TEST(RunUntilTest, DeadlinesThatCannotBeRepresentedAreNone) {
  EXPECT_FALSE(deadline_after(Clock::time_point::max() - 1ns, Clock::duration(1s)));
  EXPECT_FALSE(deadline_after(Clock::now(), policy::TimeoutDuration{UINT64_MAX, 0}));
  EXPECT_EQ(deadline_after(Clock::time_point(), policy::TimeoutDuration::from_millis(1500)),
            Clock::time_point(1500ms));
}

}  // namespace
}  // namespace quillmere::network_proxy
