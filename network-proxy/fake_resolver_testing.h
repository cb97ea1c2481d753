// A resolver for tests: answers from a table, records every name it is
// asked for, and can hang until the caller gives up.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "network-proxy/resolver.h"

namespace quillmere::network_proxy::testing {

class FakeResolver : public Resolver {
 public:
  struct Answer {
    // Port 0 stands for the requested port.
    SocketAddresses addresses;
    std::optional<ResolverError> error;
    bool hang = false;
  };

  std::map<std::string, Answer> answers;
  std::vector<std::string> queries;

  boost::asio::awaitable<Result<SocketAddresses, ResolverError>> lookup(std::string host,
                                                                        uint16_t port) override {
    namespace asio = boost::asio;
    queries.push_back(host);
    auto found = answers.find(host);
    if (found == answers.end()) co_return Err(ResolverError::not_found());
    const Answer& answer = found->second;
    if (answer.hang) {
      co_await asio::this_coro::throw_if_cancelled(false);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return Err(ResolverError::of(ResolverError::Kind::Other, "abandoned"));
    }
    if (answer.error) co_return Err(*answer.error);
    SocketAddresses addresses = answer.addresses;
    for (policy::SocketAddress& address : addresses) {
      if (address.port == 0) address.port = port;
    }
    co_return addresses;
  }
};

// A v4 socket address; port 0 stands for the requested port.
inline policy::SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
  return policy::SocketAddress::v4(policy::IpAddress::v4(a, b, c, d), port);
}

}  // namespace quillmere::network_proxy::testing
