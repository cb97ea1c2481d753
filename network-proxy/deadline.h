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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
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
// What a step and its timer share; the timer's handler may run after the
// step has ended.
struct DeadlineRace {
  boost::asio::cancellation_signal signal;
  bool timed_out = false;
  bool finished = false;
};

// The step's result in a form that has an empty state, as a spawned
// coroutine's result must.
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> as_optional(
    boost::asio::awaitable<Result<T, E>> step) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(step);
}

// The race of a step against its deadline, on the given timer or, without
// one, on a timer of its own: one coroutine either way.
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> run_until_on(
    Timer* given, Deadline deadline, boost::asio::awaitable<Result<T, E>> step) {
  namespace asio = boost::asio;
  if (!deadline) co_return co_await std::move(step);
  auto executor = co_await asio::this_coro::executor;
  std::optional<Timer> own;
  Timer& timer = given ? *given : own.emplace(executor);
  auto race = std::make_shared<DeadlineRace>();
  timer.expires_at(*deadline);
  timer.async_wait([race](boost::system::error_code ec) {
    if (ec || race->finished) return;
    race->timed_out = true;
    race->signal.emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected())
    outer_slot.assign([race](asio::cancellation_type type) { race->signal.emit(type); });
  std::optional<Result<T, E>> result;
  std::exception_ptr failure;
  try {
    result = co_await asio::co_spawn(
        executor, as_optional(std::move(step)),
        asio::bind_cancellation_slot(race->signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  race->finished = true;
  if (outer_slot.is_connected()) outer_slot.clear();
  timer.cancel();
  // A step that had already succeeded keeps its result, and one that threw
  // at the cancellation timed out like any other. A step that failed once
  // its deadline had passed timed out too, though its failure came before
  // the timer's handler ran (a lookup the system answers at once).
  const bool failed = failure || !result || !result->has_value();
  if (failed && (race->timed_out || Clock::now() >= *deadline)) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}
}  // namespace detail

// A deadline for a step whose operations run in the caller's own
// coroutine, where run_until would race a coroutine spawned for the step:
// the step binds each of its operations to the step's slot, and when the
// deadline passes first the timer cancels the one pending (terminal). A
// cancellation of the caller reaches it too. One object serves the steps
// of a connection one after another, so its timer and signal are made once
// and the runtime's recycled memory serves every step after the first.
//
// The timer is not moved for each step: it waits for the earliest deadline
// it was given, and a step whose deadline is later leaves it as it is (the
// steps of a request all end long before their limits). When it expires
// before the deadline of the step then running, it waits again for that
// deadline. A request thus arms and cancels no timer, which costs the
// runtime a system call each time a timer becomes its earliest.
//
//   StepDeadline::Step step = deadline.start(when, co_await asio::this_coro::cancellation_state);
//   auto [ec, n] = co_await stream.async_read_some(buffer, step.bind(kAsTuple));
//   if (step.finish() && ec) ...  // timed out
class StepDeadline {
 public:
  explicit StepDeadline(const boost::asio::any_io_executor& executor);
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  ~StepDeadline();

  class Step {
   public:
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { finish(); }

    // The token bound to the step's slot, for its next operation. The
    // runtime clears the caller's slot whenever an operation of the
    // caller's completes, so the caller's cancellation is passed on again
    // for each; an operation started after the deadline passed (between
    // two of a step's operations) is cancelled as soon as it has started.
    template <class Token>
    auto bind(Token token) {
      return boost::asio::bind_cancellation_slot(slot(), std::move(token));
    }
    boost::asio::cancellation_slot slot();
    // bind() as a function object, for helpers that take one (write_all, write_rest).
    auto binder() {
      return [this](auto token) { return bind(std::move(token)); };
    }
    // Ends the step, once: whether the deadline passed first.
    bool finish();

   private:
    friend class StepDeadline;
    Step(StepDeadline& owner, boost::asio::cancellation_slot outer)
        : owner_(&owner), outer_(outer) {}
    StepDeadline* owner_;
    boost::asio::cancellation_slot outer_;
    bool timed_out_ = false;
  };

  // Starts a step, which must end before the next starts; `outer` is the
  // caller's cancellation state, or the slot of the step this one is part
  // of.
  Step start(Deadline deadline, const boost::asio::cancellation_state& outer) {
    return start(deadline, outer.slot());
  }
  Step start(Deadline deadline, boost::asio::cancellation_slot outer);

 private:
  // What the timer's handler reads, which may run after the step ended or
  // after the object went.
  struct Shared {
    boost::asio::cancellation_signal signal;
    uint64_t generation = 0;
    bool armed = false;
    bool timed_out = false;
    bool alive = true;         // the object is still there
    Deadline deadline;         // the running step's
    uint64_t waits = 0;        // the timer's waits so far
    uint64_t wait = 0;         // the one pending; 0: none
    Clock::time_point expiry;  // when that wait ends
  };

  // Waits for `when`, in place of the wait pending, if any.
  void wait_until(Clock::time_point when);
  void expired();

  Timer timer_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Runs the step on the given timer, cancelling the step at the deadline:
// the timer's deadline is moved, the timer is not re-created. Nothing when
// the deadline passed first and the step had not succeeded by then. A
// cancellation of the caller reaches the step as well.
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> run_until(
    Timer& timer, Deadline deadline, boost::asio::awaitable<Result<T, E>> step) {
  return detail::run_until_on(&timer, deadline, std::move(step));
}

// The same on a timer of its own.
template <class T, class E>
boost::asio::awaitable<std::optional<Result<T, E>>> run_until(
    Deadline deadline, boost::asio::awaitable<Result<T, E>> step) {
  return detail::run_until_on(static_cast<Timer*>(nullptr), deadline, std::move(step));
}

}  // namespace quillmere::network_proxy
