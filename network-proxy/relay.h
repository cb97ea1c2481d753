// The relay of an established proxied connection: bytes copied both ways
// between the client stream and the upstream stream within one budget of
// bytes for both directions together, ending when no chunk has been
// forwarded either way for the idle time. The end of input in one direction
// shuts down the other stream's writing while the opposite direction goes
// on.
//
//   RelayResult done = co_await relay_bidirectional(std::move(client), std::move(upstream),
//                                                   limits.relay_byte_limit,
//                                                   limits.relay_idle_timeout);
//   if (done && *done == RelayEnd::IdleTimedOut) ...  // RelayTimedOut for the caller
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "network-proxy/async.h"
#include "network-proxy/deadline.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/io_error.h"
#include "network-proxy/stream_io.h"
#include "policy/command.h"

namespace quillmere::network_proxy {

// Takes n bytes from a budget of limit bytes (0: no limit) counted in
// counter: the whole chunk or nothing, so the counter never passes a
// non-zero limit and exactly limit bytes can pass in all.
Result<void, GatewayError> reserve_relay_bytes(std::atomic<uint64_t>& counter, uint64_t n,
                                               uint64_t limit);

// A byte budget shared by the two sides of one relay or one forwarded
// exchange.
struct RelayBudget {
  explicit RelayBudget(uint64_t limit) : limit(limit) {}

  Result<void, GatewayError> reserve(uint64_t n) { return reserve_relay_bytes(counter, n, limit); }
  uint64_t used() const { return counter.load(std::memory_order_acquire); }

  std::atomic<uint64_t> counter{0};
  const uint64_t limit;  // 0: no limit
};

enum class RelayEnd : uint8_t {
  Finished,      // both directions reached the end of their input
  IdleTimedOut,  // no chunk forwarded for the idle time
};
using RelayResult = Result<RelayEnd, GatewayError>;

inline constexpr std::size_t kRelayBufferSize = 16384;

// What the two directions of one relay share. The instant of the last
// forwarded chunk stands for the activity signal: the watcher reads it when
// its deadline comes and waits again from it, which ends the relay exactly
// when a signal per chunk would, at the cost of one clock read per chunk.
struct RelayState {
  explicit RelayState(uint64_t limit) : budget(limit), last_chunk(now_ticks()) {}

  void chunk_forwarded() { last_chunk.store(now_ticks(), std::memory_order_release); }
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(last_chunk.load(std::memory_order_acquire)));
  }
  static Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

  RelayBudget budget;
  std::atomic<Clock::rep> last_chunk;
};

// One direction: read a chunk, take it from the budget, write it whole,
// record it; at the end of input shut down the destination's writing.
template <class Source, class Destination>
boost::asio::awaitable<Result<void, GatewayError>> relay_direction(
    Source& source, Destination& destination, std::shared_ptr<RelayState> state) {
  namespace asio = boost::asio;
  std::vector<uint8_t> buffer(kRelayBufferSize);
  // Chunks that were ready at once do not pass through the runtime; after
  // a run of them the direction lets the thread's other work go first.
  constexpr int kChunksBeforeYield = 16;
  int ready_run = 0;
  for (;;) {
    boost::system::error_code read_error;
    std::size_t n = try_read_some(source, asio::buffer(buffer), read_error);
    if (read_error == asio::error::would_block) {
      ready_run = 0;
      std::tie(read_error, n) = co_await source.async_read_some(asio::buffer(buffer), kAsTuple);
    } else if (++ready_run == kChunksBeforeYield) {
      ready_run = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (read_error == asio::error::eof || (!read_error && n == 0)) {
      if (boost::system::error_code ec = shutdown_write(destination))
        co_return Err(GatewayError::io(IoError::from_error_code(ec)));
      co_return Result<void, GatewayError>();
    }
    if (read_error) co_return Err(GatewayError::io(IoError::from_error_code(read_error)));
    Result<void, GatewayError> reserved = state->budget.reserve(n);
    if (!reserved) co_return reserved;
    Result<void, IoError> written = co_await write_all(destination, std::span(buffer.data(), n));
    if (!written) co_return Err(GatewayError::io(std::move(written).error()));
    state->chunk_forwarded();
  }
}

// Completes when the idle time has passed since the last forwarded chunk;
// an idle time too large for the clock never passes.
boost::asio::awaitable<void> relay_idle_watch(policy::TimeoutDuration idle,
                                              std::shared_ptr<RelayState> state);

namespace detail {

// Stops the other direction at the first failure; a success lets the other
// go on.
struct CancelOnFailure {
  template <class T>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                              const Result<T, GatewayError>& result) const {
    return failure || !result ? boost::asio::cancellation_type::all
                              : boost::asio::cancellation_type::none;
  }
};

template <class Client, class Upstream>
boost::asio::awaitable<RelayResult> relay_join(Client& client, Upstream& upstream,
                                               std::shared_ptr<RelayState> state) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, outward_failure, outward, inward_failure, inward] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, relay_direction(client, upstream, state), asio::deferred),
          asio::co_spawn(executor, relay_direction(upstream, client, state), asio::deferred))
          .async_wait(CancelOnFailure{}, asio::use_awaitable);
  // The first direction to fail decides; the other was stopped by it.
  for (std::size_t index : order) {
    const std::exception_ptr& failure = index == 0 ? outward_failure : inward_failure;
    Result<void, GatewayError>& result = index == 0 ? outward : inward;
    if (failure) std::rethrow_exception(failure);
    if (!result) co_return Err(std::move(result).error());
  }
  co_return RelayEnd::Finished;
}

inline boost::asio::awaitable<RelayResult> relay_idle_outcome(policy::TimeoutDuration idle,
                                                              std::shared_ptr<RelayState> state) {
  co_await relay_idle_watch(idle, std::move(state));
  co_return RelayEnd::IdleTimedOut;
}

}  // namespace detail

// Both streams are consumed and closed when the relay returns. The
// directions and the idle watcher have all ended by then.
template <class Client, class Upstream>
boost::asio::awaitable<RelayResult> relay_bidirectional(Client client, Upstream upstream,
                                                        uint64_t byte_limit,
                                                        policy::TimeoutDuration idle) {
  auto state = std::make_shared<RelayState>(byte_limit);
  std::vector<boost::asio::awaitable<RelayResult>> contenders;
  contenders.push_back(detail::relay_join(client, upstream, state));
  contenders.push_back(detail::relay_idle_outcome(idle, state));
  auto [index, result] = co_await first_of(std::move(contenders));
  (void)index;
  co_return std::move(result);
}

}  // namespace quillmere::network_proxy
