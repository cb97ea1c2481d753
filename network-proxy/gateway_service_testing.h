// Runs the gateway's connection service over an in-memory stream for tests
// and the fuzz target: the client's bytes (usually behind a preamble), then
// the end of its output unless the test keeps it open, and everything the
// service writes until it closes the stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "network-proxy/async.h"
#include "network-proxy/authentication.h"
#include "network-proxy/duplex_stream.h"
#include "network-proxy/gateway_service.h"
#include "network-proxy/socks5_testing.h"

namespace quillmere::network_proxy::testing {

struct ServiceExchange {
  Result<void, GatewayError> result = Err(GatewayError::handshake_timed_out());
  std::string received;  // what the service wrote to the client
};

inline std::string preamble_of(const IngressKey& key) {
  auto bytes = ingress_preamble(key);
  return std::string(bytes.begin(), bytes.end());
}

inline boost::asio::awaitable<ServiceExchange> serve_exchange(
    std::shared_ptr<const Gateway> gateway, std::string input, bool end_input = true) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [client, server] = DuplexStream::make_pair(executor);
  auto served = spawn_task(executor, serve_connection(std::move(gateway), std::move(server)));
  ServiceExchange out;
  // A service that stops reading early leaves the rest unwritten.
  (void)co_await write_all(client, byte_span(input));
  if (end_input) client.shutdown_write();
  out.received = co_await read_to_end(client);
  Result<Result<void, GatewayError>, TaskJoinError> joined = co_await served.join();
  out.result = joined ? std::move(joined).value()
                      : Err(GatewayError::protocol_task(std::move(joined).error()));
  co_return out;
}

}  // namespace quillmere::network_proxy::testing
