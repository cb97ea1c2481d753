// The gateway's service for one proxied connection, on the stream the
// ingress hands it (the gateway end of an in-memory stream, or the accepted
// socket behind the ingress preamble): a connection permit of the
// launch, the ingress preamble, the client's first byte, then one SOCKS5
// CONNECT exchange or one HTTP/1 proxy connection (CONNECT tunnels and
// absolute-form forwarding). Failures reach the client only as the fixed
// answers of GatewayError; what the service returns is for the ingress.
//
//   auto [ingress_end, gateway_end] = DuplexStream::make_pair(executor);
//   ... write ingress_preamble(key) and the client's bytes into ingress_end ...
//   Result<void, GatewayError> done = co_await serve_connection(gateway, std::move(gateway_end));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "network-proxy/gateway.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/gateway_stream.h"

namespace quillmere::network_proxy {

// The stream is closed when the service ends, on every path.
boost::asio::awaitable<Result<void, GatewayError>> serve_connection(
    std::shared_ptr<const Gateway> gateway, GatewayStream stream);
// The same with a permit of the gateway's connection semaphore already
// taken: the ingress takes it before it waits for the client's first byte,
// so that a launch's idle connections count against that launch alone.
boost::asio::awaitable<Result<void, GatewayError>> serve_connection(
    std::shared_ptr<const Gateway> gateway, GatewayStream stream,
    ConnectionSemaphore::Permit permit);

// A whole HTTP/1.1 response with the given status and exactly the given
// body; with `close` the one header "connection: close" besides the
// content length.
std::string text_response(uint16_t status, std::string_view body, bool close);

}  // namespace quillmere::network_proxy
