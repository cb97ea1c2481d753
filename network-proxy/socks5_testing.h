// Runs the SOCKS5 negotiation over an in-memory stream for tests and the
// fuzz target: the client's bytes, then the end of its output.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "network-proxy/duplex_stream.h"
#include "network-proxy/socks5.h"

namespace quillmere::network_proxy::testing {

struct Socks5Exchange {
  Result<NetworkTarget, GatewayError> result = Err(GatewayError::handshake_timed_out());
  std::string written;  // what the negotiation wrote to the client
  std::string unread;   // what it left of the client's bytes
};

inline boost::asio::awaitable<std::string> read_to_end(DuplexStream& stream) {
  std::string out;
  char chunk[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(chunk), kAsTuple);
    if (ec || n == 0) break;
    out.append(chunk, n);
  }
  co_return out;
}

inline boost::asio::awaitable<void> socks5_run(DuplexStream client, DuplexStream server,
                                               std::string input, Socks5Exchange& out) {
  // The stream holds the whole input, so the write cannot fail.
  Result<void, IoError> written = co_await write_all(client, byte_span(input));
  (void)written;
  client.shutdown_write();
  out.result = co_await socks5_handshake(server);
  server.shutdown_write();
  out.written = co_await read_to_end(client);
  out.unread = co_await read_to_end(server);
}

inline Socks5Exchange socks5_exchange(std::string_view input) {
  boost::asio::io_context context;
  // Room for any input, so the client's write never waits for the reader.
  auto [client, server] =
      DuplexStream::make_pair(context.get_executor(), std::max<std::size_t>(input.size(), 64));
  Socks5Exchange out;
  boost::asio::co_spawn(context,
                        socks5_run(std::move(client), std::move(server), std::string(input), out),
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
  context.run();
  return out;
}

}  // namespace quillmere::network_proxy::testing
