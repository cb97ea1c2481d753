// The relay of an established proxied connection against a plain copy loop,
// both between loopback sockets: 64 MiB carried by one stream and split over
// 128 concurrent streams on one thread, as the ingress thread serves them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "network-proxy/relay.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kTotalBytes = std::size_t{64} << 20;

// Sends its share, ends its writing, then waits for the far side to close.
asio::awaitable<void> send_bytes(tcp::socket socket, std::size_t bytes) {
  std::vector<uint8_t> chunk(65536, 'x');
  while (bytes > 0) {
    std::size_t n = std::min(bytes, chunk.size());
    co_await asio::async_write(socket, asio::buffer(chunk.data(), n), kAsTuple);
    bytes -= n;
  }
  socket.shutdown(tcp::socket::shutdown_send);
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), kAsTuple);
}

asio::awaitable<void> receive_all(tcp::socket socket) {
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (error) break;
  }
}

// The baseline: one direction, the relay's chunk size, no budget, no timer.
asio::awaitable<void> plain_copy(tcp::socket from, tcp::socket to) {
  std::vector<uint8_t> chunk(kRelayBufferSize);
  for (;;) {
    auto [error, n] = co_await from.async_read_some(asio::buffer(chunk), kAsTuple);
    if (error) break;
    co_await asio::async_write(to, asio::buffer(chunk.data(), n), kAsTuple);
  }
  to.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> relay(tcp::socket client, tcp::socket upstream) {
  // A budget and an idle time that never end the run, so both are paid for.
  (void)co_await relay_bidirectional(std::move(client), std::move(upstream), uint64_t{1} << 40,
                                     policy::TimeoutDuration::from_millis(300'000));
}

std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& context,
                                                   tcp::acceptor& acceptor) {
  tcp::socket near(context);
  near.connect(acceptor.local_endpoint());
  tcp::socket far = acceptor.accept();
  near.set_option(tcp::no_delay(true));
  far.set_option(tcp::no_delay(true));
  return {std::move(near), std::move(far)};
}

template <bool kRelay>
void BM_LoopbackCopy(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context context(1);
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (std::size_t i = 0; i < streams; ++i) {
      auto [sender, proxy_in] = connected_pair(context, acceptor);
      auto [proxy_out, receiver] = connected_pair(context, acceptor);
      asio::co_spawn(context, send_bytes(std::move(sender), kTotalBytes / streams), asio::detached);
      if constexpr (kRelay) {
        asio::co_spawn(context, relay(std::move(proxy_in), std::move(proxy_out)), asio::detached);
      } else {
        asio::co_spawn(context, plain_copy(std::move(proxy_in), std::move(proxy_out)),
                       asio::detached);
      }
      asio::co_spawn(context, receive_all(std::move(receiver)), asio::detached);
    }
    state.ResumeTiming();
    context.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_LoopbackCopy<false>)
    ->Name("BM_PlainCopy")
    ->Arg(1)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoopbackCopy<true>)
    ->Name("BM_RelayBidirectional")
    ->Arg(1)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillmere::network_proxy
