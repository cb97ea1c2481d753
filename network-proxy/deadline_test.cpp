#include "network-proxy/deadline.h"

#include <gtest/gtest.h>

#include "network-proxy/gateway_testing.h"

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

// A step under a deadline ends when its caller is stopped, not at the
// deadline.
TEST(RunUntilTest, TheCallersCancellationReachesTheStep) {
  testing::Runtime runtime;
  testing::VirtualTime time;
  const Clock::time_point start = Clock::now();
  auto stopped = runtime.run_virtual([]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto task = spawn_task(executor, [](Deadline deadline) -> asio::awaitable<bool> {
      auto outcome = co_await run_until(deadline, after(1h, 7));
      co_return outcome.has_value();
    }(deadline_after(Clock::now(), Clock::duration(1h))));
    Timer pause(executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
    task.abort();
    auto joined = co_await task.join();
    co_return !joined && joined.error().cancelled;
  }());
  EXPECT_TRUE(stopped);
  EXPECT_LT(Clock::now() - start, Clock::duration(1min));
}

TEST(RunUntilTest, DeadlinesThatCannotBeRepresentedAreNone) {
  EXPECT_FALSE(deadline_after(Clock::time_point::max() - 1ns, Clock::duration(1s)));
  EXPECT_FALSE(deadline_after(Clock::now(), policy::TimeoutDuration{UINT64_MAX, 0}));
  EXPECT_EQ(deadline_after(Clock::time_point(), policy::TimeoutDuration::from_millis(1500)),
            Clock::time_point(1500ms));
}

}  // namespace
}  // namespace quillmere::network_proxy
