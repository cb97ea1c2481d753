#include "network-proxy/deadline.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <limits>

namespace quillmere::network_proxy {
namespace {

// Offset added to the steady clock, and the instant the clock stands at
// while paused (in the steady clock's ticks; kRunning when it runs).
constexpr Clock::rep kRunning = std::numeric_limits<Clock::rep>::min();
std::atomic<Clock::rep> g_paused_at{kRunning};
std::atomic<Clock::rep> g_offset{0};
std::atomic<Clock::rep> g_next_timer{0};

Clock::rep steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

Clock::time_point Clock::now() noexcept {
  Clock::rep paused = g_paused_at.load(std::memory_order_acquire);
  Clock::rep base = paused == kRunning ? steady_ticks() : paused;
  return time_point(duration(base + g_offset.load(std::memory_order_relaxed)));
}

void Clock::pause() noexcept {
  Clock::rep expected = kRunning;
  g_paused_at.compare_exchange_strong(expected, steady_ticks(), std::memory_order_acq_rel);
}

void Clock::advance(duration step) noexcept {
  g_offset.fetch_add(step.count(), std::memory_order_acq_rel);
}

void Clock::resume() noexcept {
  Clock::rep paused = g_paused_at.exchange(kRunning, std::memory_order_acq_rel);
  // The time spent paused did not pass for the clock.
  if (paused != kRunning) g_offset.fetch_sub(steady_ticks() - paused, std::memory_order_acq_rel);
}

void Clock::note_next_timer(duration until) noexcept {
  Clock::rep at = 0;
  if (__builtin_add_overflow(now().time_since_epoch().count(), until.count(), &at))
    at = std::numeric_limits<Clock::rep>::max();
  g_next_timer.store(at, std::memory_order_release);
}

Clock::time_point Clock::next_timer() noexcept {
  return time_point(duration(g_next_timer.load(std::memory_order_acquire)));
}

bool Clock::paused() noexcept { return g_paused_at.load(std::memory_order_acquire) != kRunning; }

std::optional<Clock::duration> clock_duration(const policy::TimeoutDuration& limit) {
  using Rep = Clock::duration::rep;
  constexpr Rep kPerSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<Rep>::max() / kPerSecond);
  if (limit.seconds > kMaxSeconds) return std::nullopt;
  Rep whole = static_cast<Rep>(limit.seconds) * kPerSecond;
  Rep part =
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(limit.nanoseconds))
          .count();
  Rep total = 0;
  if (__builtin_add_overflow(whole, part, &total)) return std::nullopt;
  return Clock::duration(total);
}

StepDeadline::StepDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

StepDeadline::~StepDeadline() {
  shared_->armed = false;
  shared_->alive = false;
  shared_->signal.slot().clear();
}

void StepDeadline::wait_until(Clock::time_point when) {
  const uint64_t wait = ++shared_->waits;
  shared_->wait = wait;
  shared_->expiry = when;
  // Moving the expiry cancels the wait pending, whose handler then finds
  // itself replaced.
  timer_.expires_at(when);
  timer_.async_wait([this, shared = shared_, wait](boost::system::error_code ec) {
    if (ec || !shared->alive || shared->wait != wait) return;
    expired();
  });
}

void StepDeadline::expired() {
  Shared& shared = *shared_;
  shared.wait = 0;
  if (!shared.armed || !shared.deadline) return;
  // An earlier step's deadline: this step's is still to come.
  if (Clock::now() < *shared.deadline) {
    wait_until(*shared.deadline);
    return;
  }
  shared.timed_out = true;
  shared.signal.emit(boost::asio::cancellation_type::terminal);
}

StepDeadline::Step StepDeadline::start(Deadline deadline, boost::asio::cancellation_slot outer) {
  Shared& shared = *shared_;
  shared.armed = true;
  shared.timed_out = false;
  shared.deadline = deadline;
  ++shared.generation;
  if (deadline && (shared.wait == 0 || shared.expiry > *deadline)) wait_until(*deadline);
  return Step(*this, outer);
}

boost::asio::cancellation_slot StepDeadline::Step::slot() {
  Shared* shared = owner_->shared_.get();
  if (outer_.is_connected())
    outer_.assign([shared](boost::asio::cancellation_type type) { shared->signal.emit(type); });
  if (shared->timed_out) {
    // Runs once the operation this slot is for has started.
    boost::asio::post(owner_->timer_.get_executor(),
                      [shared = owner_->shared_, generation = shared->generation] {
                        if (shared->armed && shared->generation == generation)
                          shared->signal.emit(boost::asio::cancellation_type::terminal);
                      });
  }
  return shared->signal.slot();
}

bool StepDeadline::Step::finish() {
  if (!owner_) return timed_out_;
  Shared& shared = *owner_->shared_;
  timed_out_ = shared.timed_out;
  shared.armed = false;
  if (outer_.is_connected()) outer_.clear();
  // What the step's operations left in the slot points into them; a
  // handler that does nothing takes its place in the same memory, which the
  // next step's operations then reuse.
  shared.signal.slot().assign([](boost::asio::cancellation_type) {});
  // The timer keeps waiting: the next step most likely needs it later.
  owner_ = nullptr;
  return timed_out_;
}

Deadline deadline_after(Clock::time_point now, Clock::duration limit) {
  Clock::duration::rep sum = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), limit.count(), &sum))
    return std::nullopt;
  return Clock::time_point(Clock::duration(sum));
}

Deadline deadline_after(Clock::time_point now, const policy::TimeoutDuration& limit) {
  std::optional<Clock::duration> duration = clock_duration(limit);
  if (!duration) return std::nullopt;
  return deadline_after(now, *duration);
}

}  // namespace quillmere::network_proxy
