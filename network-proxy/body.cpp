/*
 * Passes an inner body's frames on under an idle deadline and a byte budget. Awaited and
 * immediately taken frames both go through admit, which charges the budget, then renews the
 * deadline. Bodies holding the same budget draw on one total.
 */
#include "network-proxy/body.h"

#include <boost/asio/this_coro.hpp>

namespace quillmere::network_proxy {
namespace asio = boost::asio;

RelayLimitedBody::RelayLimitedBody(BoxedBody inner, policy::TimeoutDuration timeout,
                                   std::shared_ptr<RelayBudget> budget)
    : inner_(std::move(inner)),
      timeout_(timeout),
      budget_(std::move(budget)),
      deadline_(deadline_after(Clock::now(), timeout)) {}

asio::awaitable<Result<std::optional<BodyFrame>, BodyError>> RelayLimitedBody::next_frame() {
  std::optional<Result<std::optional<BodyFrame>, BodyError>> next;
  if (inner_->frame_ready()) {
    // Ready now, so no deadline can pass first: no timer to race.
    next = co_await inner_->next_frame();
  } else {
    if (!idle_timer_) idle_timer_.emplace(co_await asio::this_coro::executor);
    next = co_await run_until(*idle_timer_, deadline_, inner_->next_frame());
  }
  // Empty only when the deadline won the race; an inner error arrives as a filled result.
  if (!next) co_return Err(BodyError(GatewayError::relay_timed_out()));
  co_return admit(std::move(*next));
}

std::optional<Result<std::optional<BodyFrame>, BodyError>> RelayLimitedBody::take_ready_frame() {
  // Had at once, so no deadline can pass first.
  std::optional<Result<std::optional<BodyFrame>, BodyError>> next = inner_->take_ready_frame();
  if (!next) return std::nullopt;
  return admit(std::move(*next));
}

Result<std::optional<BodyFrame>, BodyError> RelayLimitedBody::admit(
    Result<std::optional<BodyFrame>, BodyError> next) {
  // Errors and the end of the body neither charge the budget nor move the deadline.
  if (!next || !*next) return next;
  BodyFrame& frame = **next;
  // With 10 of 10 bytes used, trailers still pass, as they reserve 0, but a 1-byte data frame
  // fails.
  Result<void, GatewayError> reserved = budget_->reserve(frame.budget_size());
  if (!reserved) return Err(BodyError(std::move(reserved).error()));
  // Counted from this delivery, so time the caller spends before asking again uses up the next
  // frame's allowance.
  deadline_ = deadline_after(Clock::now(), timeout_);
  return next;
}

}  // namespace quillmere::network_proxy
