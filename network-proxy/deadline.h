// Deadlines of the gateway's steps. Each limit becomes a deadline when its
// step starts (now plus the limit) and covers that step alone; a deadline
// that cannot be represented means no deadline; a step that has succeeded
// by the time its deadline passes keeps its result.
//
//   auto deadline = deadline_after(Clock::now(), limits.dns_timeout);
//   std::optional<Result<T, E>> done = co_await run_until(deadline, step());
//   if (!done) ...  // timed out
//
// Every timer of the gateway runs on Clock, the steady clock that tests can
// pause and move by hand (testing::VirtualTime), so idle limits are tested
// without waiting for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "base/result.h"
#include "policy/command.h"

namespace quillmere::network_proxy {

// The steady clock, unless a test has paused it: then it stands still
// until the test advances it.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // For tests only.
  static void pause() noexcept;
  static void advance(duration step) noexcept;
  static void resume() noexcept;
  static bool paused() noexcept;
  // While paused: the runtime's earliest timer as it last computed it (no
  // later than the true one), so a test can move the time straight there.
  static void note_next_timer(duration until) noexcept;
  static time_point next_timer() noexcept;
};

// While the clock is paused, a pending timer must not put the runtime to
// sleep on the real clock: the runtime then checks its timers at once, and
// the test moves the time.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    if (!Clock::paused()) return d;
    Clock::note_next_timer(d);
    return Clock::duration::zero();
  }
  static Clock::duration to_wait_duration(const Clock::time_point& t) {
    if (Clock::paused()) return Clock::duration::zero();
    return t - Clock::now();
  }
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;
using Deadline = std::optional<Clock::time_point>;

// The limit in the clock's units, or nothing when it does not fit.
std::optional<Clock::duration> clock_duration(const policy::TimeoutDuration& limit);
// now + limit, or nothing when that instant cannot be represented.
Deadline deadline_after(Clock::time_point now, const policy::TimeoutDuration& limit);
Deadline deadline_after(Clock::time_point now, Clock::duration limit);

namespace detail {
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> as_optional(
    boost::asio::awaitable<Result<T, E>> step) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(step);
}
}  // namespace detail

// Runs the step on the given timer, cancelling the step at the deadline:
// the timer's deadline is moved, the timer is not re-created. Nothing when
// the deadline passed first and the step had not succeeded by then.
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> run_until(
    Timer& timer, Deadline deadline, boost::asio::awaitable<Result<T, E>> step) {
  namespace asio = boost::asio;
  if (!deadline) co_return co_await std::move(step);
  auto executor = co_await asio::this_coro::executor;
  timer.expires_at(*deadline);
  auto [order, failure, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(step)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(result);
  }
  // The timer came first and cancelled the step: a step that had already
  // succeeded keeps its result, and one that threw at the cancellation
  // timed out like any other.
  if (!failure && result && result->has_value()) co_return std::move(result);
  co_return std::nullopt;
}

// The same on a timer of its own.
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> run_until(
    Deadline deadline, boost::asio::awaitable<Result<T, E>> step) {
  if (!deadline) co_return co_await std::move(step);
  Timer timer(co_await boost::asio::this_coro::executor);
  co_return co_await run_until(timer, deadline, std::move(step));
}

}  // namespace quillmere::network_proxy
