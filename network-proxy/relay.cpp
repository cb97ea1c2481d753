/*
 * Counts relayed bytes against a shared budget and waits out the idle time, using atomics instead
 * of a lock.
 */
#include "network-proxy/relay.h"

#include <boost/asio/redirect_error.hpp>

namespace quillmere::network_proxy {
namespace asio = boost::asio;

Result<void, GatewayError> reserve_relay_bytes(std::atomic<uint64_t>& counter, uint64_t n,
                                               uint64_t limit) {
  if (limit == 0) {
    counter.fetch_add(n, std::memory_order_acq_rel);
    return {};
  }
  uint64_t current = counter.load(std::memory_order_acquire);
  for (;;) {
    uint64_t total = 0;
    // Checked on each retry, because a failed exchange reloads current. With limit 100 and 90
    // used, 20 more is refused and the counter stays at 90.
    if (__builtin_add_overflow(current, n, &total) || total > limit)
      return Err(GatewayError::relay_byte_limit_exceeded(limit));
    if (counter.compare_exchange_weak(current, total, std::memory_order_acq_rel)) return {};
  }
}

asio::awaitable<void> relay_idle_watch(policy::TimeoutDuration idle,
                                       std::shared_ptr<RelayState> state) {
  Timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::duration> span = clock_duration(idle);
  for (;;) {
    // Recomputed after each wake: with 300 s idle and a chunk at 200 s, the wake at 300 s waits
    // again until 500 s.
    Deadline deadline = span ? deadline_after(state->last(), *span) : std::nullopt;
    if (deadline && *deadline <= Clock::now()) co_return;
    // No representable deadline: wait until cancelled.
    timer.expires_at(deadline.value_or(Clock::time_point::max()));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillmere::network_proxy
