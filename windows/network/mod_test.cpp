#include "windows/network/mod.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network-proxy/gateway_service.h"
#include "network-proxy/gateway_testing.h"
#include "network-proxy/stream_io.h"

namespace quillmere::windows::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using network_proxy::kAsTuple;
using network_proxy::testing::FakeResolver;
using Kind = IngressConnectionError::Kind;

// Everything the client receives until the connection closes.
asio::awaitable<std::string> read_all(tcp::socket& socket) {
  std::string out;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec) break;
    out.append(chunk, n);
  }
  co_return out;
}

class IngressTest : public ::testing::Test {
 protected:
  IngressTest() {
    resolver_->answers["denied.test"] = {
        {network_proxy::testing::v4(127, 0, 0, 1)}, std::nullopt, false};
    limits_.handshake_timeout = policy::TimeoutDuration::from_millis(5000);
  }

  std::shared_ptr<const IngressRoute> launch() {
    auto gateway = network_proxy::testing::make_gateway(
        network_proxy::testing::open_policy(policy::LocalNetworkAccess::Allow, {{"denied.test"}}),
        limits_, resolver_);
    return IngressRoute::for_gateway(std::move(gateway));
  }
  // A launch whose route SID every connecting process carries.
  std::string register_launch() {
    std::string sid = routes_->register_route(launch()).value();
    std::lock_guard lock(mutex_);
    sids_.push_back(sid);
    return sid;
  }

  std::shared_ptr<const IngressServices> services() {
    auto services = std::make_shared<IngressServices>(IngressServices{
        pool_.get_executor(),
        [this](const tcp::endpoint&,
               const tcp::endpoint&) -> Result<std::vector<std::string>, AttributionError> {
          std::lock_guard lock(mutex_);
          return sids_;
        }});
    return services;
  }

  // One accepted connection served by the handler, with the client's
  // bytes; what the client received and how the handler ended.
  struct Handled {
    std::string received;
    Result<void, IngressConnectionError> result;
  };
  Handled handle(IngressProtocol protocol, std::string input, bool close_after = true) {
    return runtime_.run(handle_one(protocol, std::move(input), close_after));
  }
  asio::awaitable<Handled> handle_one(IngressProtocol protocol, std::string input,
                                      bool close_after) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    auto admission = std::make_shared<network_proxy::Semaphore>(1);
    auto task = network_proxy::spawn_task(
        executor,
        handle_ingress_connection(std::move(accepted), protocol, routes_,
                                  *network_proxy::Semaphore::try_acquire(admission), services()));
    if (!input.empty())
      co_await asio::async_write(client, asio::buffer(input), asio::use_awaitable);
    if (close_after) client.shutdown(tcp::socket::shutdown_send);
    // Braced initialisers around co_await are miscompiled by GCC 12.
    std::string received = co_await read_all(client);
    Handled out{std::move(received), Err(IngressConnectionError::of(Kind::AttributionTask))};
    auto joined = co_await task.join();
    if (joined) out.result = std::move(joined).value();
    EXPECT_EQ(admission->available(), 1u) << "the permit is given back";
    co_return out;
  }

  network_proxy::testing::Runtime runtime_;
  asio::thread_pool pool_{1};
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  network_proxy::GatewayLimits limits_;
  std::shared_ptr<RouteRegistry> routes_ = std::make_shared<RouteRegistry>();
  std::mutex mutex_;
  std::vector<std::string> sids_;
};

const std::string kSocks5Denied =
    std::string("\x05\x01\x00\x05\x01\x00\x03\x0b", 8) + "denied.test" + "\x01\xbb";

TEST_F(IngressTest, ConnectionsThatEndWithoutReachingAGateway) {
  register_launch();
  struct Case {
    std::string name;
    IngressProtocol protocol;
    std::string input;
    Kind expected;
    std::string label;
  } cases[] = {
      {"an HTTP request on the SOCKS5 listener", IngressProtocol::Socks5, "GET / HTTP/1.1\r\n\r\n",
       Kind::ProtocolMismatch, "SOCKS5"},
      {"a SOCKS5 greeting on the HTTP listener", IngressProtocol::Http, kSocks5Denied,
       Kind::ProtocolMismatch, "HTTP"},
      {"a client that closes at once", IngressProtocol::Http, "", Kind::ProtocolMismatch, "HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handled out = handle(c.protocol, c.input);
    EXPECT_EQ(out.received, "");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, c.expected);
    EXPECT_EQ(out.result.error().label, c.label);
  }
}

TEST_F(IngressTest, ProcessesOfNoLaunchOrOfTwo) {
  Handled none = handle(IngressProtocol::Http, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error().lookup, RouteLookupError::NoRoute);
  register_launch();
  register_launch();
  Handled two = handle(IngressProtocol::Http, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(two.received, "");
  ASSERT_FALSE(two.result);
  EXPECT_EQ(two.result.error().lookup, RouteLookupError::AmbiguousRoute);
}

// The gateway's failure reply still reaches the client, though the
// service failed as it wrote it.
TEST_F(IngressTest, AFailureReplyOfTheGatewayReachesTheClient) {
  register_launch();
  Handled out = handle(IngressProtocol::Socks5, kSocks5Denied, false);
  EXPECT_EQ(out.received, std::string("\x05\x00\x05\x02\x00\x01\0\0\0\0\0\0", 12));
  ASSERT_FALSE(out.result);
  ASSERT_EQ(out.result.error().kind, Kind::Gateway);
  EXPECT_EQ(out.result.error().gateway->kind, GatewayError::Kind::PolicyDenied);
}

TEST_F(IngressTest, AClientThatEndsItsRequestStillGetsTheWholeAnswer) {
  register_launch();
  Handled out = handle(IngressProtocol::Http,
                       "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n");
  EXPECT_EQ(out.received, network_proxy::text_response(403, "destination denied\n", false));
  EXPECT_TRUE(out.result);
}

TEST(AcceptErrorTest, OnlyTheListenersOwnFailuresEndIt) {
  namespace error = asio::error;
  struct Case {
    boost::system::error_code ec;
    AcceptErrorClass expected;
  } cases[] = {
      {error::connection_aborted, AcceptErrorClass::ConnectionGone},
      {error::connection_reset, AcceptErrorClass::ConnectionGone},
      {error::no_descriptors, AcceptErrorClass::Shortage},
      {error::no_buffer_space, AcceptErrorClass::Shortage},
      {error::no_memory, AcceptErrorClass::Shortage},
      {error::bad_descriptor, AcceptErrorClass::ListenerFailed},
      {error::invalid_argument, AcceptErrorClass::ListenerFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(classify_accept_error(c.ec), c.expected);
  }
}

// The accept loop over two listeners, run in the test's runtime.
class AcceptLoopTest : public IngressTest {
 protected:
  struct Loop {
    tcp::endpoint http;
    tcp::endpoint socks5;
    network_proxy::TaskHandle<Result<void, IngressRuntimeError>> task;
    ShutdownSignal shutdown = std::make_shared<network_proxy::Notify>();
  };
  Loop start() {
    auto& context = runtime_.context();
    IngressListeners listeners{
        tcp::acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        tcp::acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0))};
    Loop loop;
    loop.http = listeners.http.local_endpoint();
    loop.socks5 = listeners.socks5.local_endpoint();
    loop.task = network_proxy::spawn_task(
        context.get_executor(),
        serve_ingress_listeners(std::move(listeners), routes_, loop.shutdown, services()));
    return loop;
  }
};

asio::awaitable<std::string> request(tcp::endpoint at, std::string bytes) {
  tcp::socket client(co_await asio::this_coro::executor);
  co_await client.async_connect(at, asio::use_awaitable);
  co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
  co_return co_await read_all(client);
}

// 256 clients that connect and say nothing hold every admission permit:
// the next one is closed at once; when one of them leaves, the next is
// served.
TEST_F(AcceptLoopTest, AdmissionOfSilentClients) {
  register_launch();
  Loop loop = start();
  const std::string denied =
      "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\nConnection: close\r\n\r\n";
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::socket> silent;
    for (uint64_t i = 0; i < kAdmissionPermits; ++i) {
      silent.emplace_back(executor);
      co_await silent.back().async_connect(loop.http, asio::use_awaitable);
    }
    // Each silent client is attributed and waits for its first byte.
    network_proxy::Timer settle(executor);
    for (int i = 0; i < 50; ++i) {
      settle.expires_after(std::chrono::milliseconds(10));
      co_await settle.async_wait(asio::use_awaitable);
    }
    std::vector<std::string> answers;
    answers.push_back(co_await request(loop.http, denied));
    silent.front().close();
    settle.expires_after(std::chrono::milliseconds(200));
    co_await settle.async_wait(asio::use_awaitable);
    answers.push_back(co_await request(loop.http, denied));
    loop.shutdown->notify_one();
    co_return answers;
  };
  std::vector<std::string> answers = runtime_.run(scenario());
  EXPECT_EQ(answers[0], "");
  EXPECT_EQ(answers[1], network_proxy::text_response(403, "destination denied\n", false));
  auto ended = runtime_.run(loop.task.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace quillmere::windows::network
