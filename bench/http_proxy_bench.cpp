// Absolute-form requests forwarded by the gateway's connection service (a
// new upstream connection per request, 64 requests per client connection
// over the in-memory stream) against the same requests sent straight to
// the loopback origin, one connection each: the difference of the times
// per request is what the gateway adds.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "network-proxy/gateway_service_testing.h"
#include "network-proxy/gateway_testing.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kRequestsPerConnection = 64;
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";

// Sends the fixed response once the blank line that ends the request head has arrived, whatever
// the request says. The socket belongs to this coroutine and closes when it returns, so each
// connection carries one response.
asio::awaitable<void> answer(tcp::socket socket) {
  std::string data;
  auto [ec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", kAsTuple);
  if (!ec) co_await asio::async_write(socket, asio::buffer(kResponse), kAsTuple);
}

// Holds the acceptor by reference, so the acceptor must outlive the loop; a failed accept ends it.
asio::awaitable<void> origin(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    // Detached, so the next accept does not wait for this answer.
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
  }
}

// Reads one response of kResponse's length.
template <class Stream>
asio::awaitable<bool> read_response(Stream& stream, std::string& pending) {
  char chunk[4096];
  // Counts bytes without parsing or comparing them: kResponse is 43 bytes, so a peer must deliver
  // exactly that length per response. With 50 bytes pending, 43 are dropped and 7 count towards
  // the next call.
  while (pending.size() < kResponse.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec) co_return false;
    pending.append(chunk, n);
  }
  pending.erase(0, kResponse.size());
  co_return true;
}

// Member order matters: the acceptor needs the context, the authority needs the port the system
// chose for port 0, and the request needs the authority. The accept loop makes no progress until a
// benchmark runs the context.
struct Setup {
  asio::io_context context{1};
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string authority = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::string request = "GET http://" + authority + "/a?b=1 HTTP/1.1\r\nHost: " + authority +
                        "\r\nUser-Agent: bench\r\n\r\n";
  Setup() { asio::co_spawn(context, origin(acceptor), asio::detached); }
};

asio::awaitable<void> proxied_connection(std::shared_ptr<const Gateway> gateway,
                                         const std::string& request, bool& ok) {
  auto executor = co_await asio::this_coro::executor;
  auto [client, server] = DuplexStream::make_pair(executor);
  auto served = spawn_task(executor, serve_connection(gateway, std::move(server)));
  // The preamble derived from the gateway's ingress key goes out once, ahead of the first request.
  std::string preamble = testing::preamble_of(gateway->ingress_key);
  ok = static_cast<bool>(co_await write_all(client, byte_span(preamble)));
  std::string pending;
  for (int i = 0; ok && i < kRequestsPerConnection; ++i) {
    // The next request is written only after the previous response was read, so requests are never
    // pipelined.
    ok = co_await write_all(client, byte_span(request)) && co_await read_response(client, pending);
  }
  // Ends the client's sending side before joining, so the service can see that no more requests
  // will come.
  client.shutdown_write();
  (void)co_await served.join();
}

void BM_ProxiedAbsoluteFormRequests(benchmark::State& state) {
  Setup setup;
  GatewayLimits limits;
  // The origin listens on loopback, hence the policy that allows local network access.
  auto gateway = testing::make_gateway(testing::open_policy(policy::LocalNetworkAccess::Allow),
                                       limits, std::make_shared<testing::FakeResolver>());
  for (auto _ : state) {
    bool ok = false;
    bool done = false;
    asio::co_spawn(setup.context, proxied_connection(gateway, setup.request, ok),
                   [&](std::exception_ptr) { done = true; });
    setup.context.restart();
    // Steps one handler at a time until the connection is done, because the origin's pending
    // accept would keep run() from returning.
    while (!done && setup.context.run_one() > 0) {
    }
    if (!ok) state.SkipWithError("a proxied request failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequestsPerConnection);
}

asio::awaitable<void> direct_requests(tcp::endpoint origin, const std::string& request, bool& ok) {
  auto executor = co_await asio::this_coro::executor;
  ok = true;
  for (int i = 0; ok && i < kRequestsPerConnection; ++i) {
    // A fresh socket per request, closed at the end of each pass, matches the origin's one
    // response per connection.
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(origin, kAsTuple);
    std::string pending;
    ok = !ec && co_await write_all(socket, byte_span(request)) &&
         co_await read_response(socket, pending);
  }
}

void BM_DirectRequests(benchmark::State& state) {
  Setup setup;
  // The origin sees origin-form requests from the gateway; the same here.
  std::string request = "GET /a?b=1 HTTP/1.1\r\nHost: " + setup.authority + "\r\n\r\n";
  for (auto _ : state) {
    bool ok = false;
    bool done = false;
    asio::co_spawn(setup.context, direct_requests(setup.acceptor.local_endpoint(), request, ok),
                   [&](std::exception_ptr) { done = true; });
    setup.context.restart();
    while (!done && setup.context.run_one() > 0) {
    }
    if (!ok) state.SkipWithError("a direct request failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequestsPerConnection);
}

// One iteration is 64 requests, so the reported time must be divided by 64 to get the time per
// request; the items rate already counts single requests.
BENCHMARK(BM_ProxiedAbsoluteFormRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::network_proxy
