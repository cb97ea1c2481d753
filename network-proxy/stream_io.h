// Exact reads, whole writes, flushes and the end of output on the
// gateway's streams (sockets, in-memory streams and their wrappers), with
// the I/O errors the gateway reports: the end of the stream inside an exact
// read is an unexpected end of file, a write that accepts no byte is a
// write-zero error.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/result.h"
#include "network-proxy/io_error.h"

namespace quillmere::network_proxy {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline std::span<const uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads or writes on a socket what it can take at once, without a round
// through the runtime (whose queue and poll every asynchronous completion
// passes); would_block when it cannot. Wrappers of a socket offer the same
// as try_read_some and try_write_some members; other streams always wait.
inline std::size_t try_read_some(boost::asio::ip::tcp::socket& socket,
                                 boost::asio::mutable_buffer buffer,
                                 boost::system::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return ec ? 0 : socket.read_some(buffer, ec);
}
inline std::size_t try_write_some(boost::asio::ip::tcp::socket& socket,
                                  boost::asio::const_buffer buffer, boost::system::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return ec ? 0 : socket.write_some(buffer, ec);
}
template <class Stream>
std::size_t try_read_some(Stream& stream, boost::asio::mutable_buffer buffer,
                          boost::system::error_code& ec) {
  if constexpr (requires { stream.try_read_some(buffer, ec); }) {
    return stream.try_read_some(buffer, ec);
  } else {
    ec = boost::asio::error::would_block;
    return 0;
  }
}
template <class Stream>
std::size_t try_write_some(Stream& stream, boost::asio::const_buffer buffer,
                           boost::system::error_code& ec) {
  if constexpr (requires { stream.try_write_some(buffer, ec); }) {
    return stream.try_write_some(buffer, ec);
  } else {
    ec = boost::asio::error::would_block;
    return 0;
  }
}

// One read: at once when the stream has bytes, else when they come.
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    Stream& stream, boost::asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  std::size_t n = try_read_some(stream, buffer, ec);
  if (ec != boost::asio::error::would_block) co_return std::tuple(ec, n);
  co_return co_await stream.async_read_some(buffer, kAsTuple);
}

// Fills the span or fails; at the end of the stream with `at_eof`.
template <class Stream>
boost::asio::awaitable<Result<void, IoError>> read_exact(Stream& stream, std::span<uint8_t> out,
                                                         IoError at_eof = IoError::early_eof()) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto [ec, n] =
        co_await read_some(stream, boost::asio::buffer(out.data() + done, out.size() - done));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return Err(std::move(at_eof));
    if (ec) co_return Err(IoError::from_error_code(ec));
    done += n;
  }
  co_return Result<void, IoError>();
}

// Leaves an operation's completion token as it is; a step deadline's
// binder() takes its place to put the operations under the step's deadline.
struct Unbound {
  template <class Token>
  Token operator()(Token token) const {
    return token;
  }
};

// Waits until a socket has room for more bytes. Wrappers of a socket offer
// the same as an async_wait_writable member; other streams cannot tell,
// and their writes wait for room themselves.
template <class Token>
auto async_wait_writable(boost::asio::ip::tcp::socket& socket, Token&& token) {
  return socket.async_wait(boost::asio::ip::tcp::socket::wait_write, std::forward<Token>(token));
}
template <class Stream, class Token>
  requires requires(Stream& stream, Token&& token) {
    stream.async_wait_writable(std::forward<Token>(token));
  }
auto async_wait_writable(Stream& stream, Token&& token) {
  return stream.async_wait_writable(std::forward<Token>(token));
}
template <class Stream>
concept WaitsForRoom = requires(Stream& stream) { async_wait_writable(stream, kAsTuple); };

// The first try of a write: the bytes the stream takes at once, counted
// on from `done`; true once every byte is written. A stream that takes
// less than it is given has no room left, so it is not tried again: the
// rest goes as write_rest writes it.
template <class Stream>
Result<bool, IoError> write_at_once(Stream& stream, std::span<const uint8_t> bytes,
                                    std::size_t& done) {
  if (done == bytes.size()) return true;
  boost::system::error_code ec;
  std::size_t n = try_write_some(
      stream, boost::asio::const_buffer(bytes.data() + done, bytes.size() - done), ec);
  if (ec == boost::asio::error::would_block) return false;
  if (ec) return Err(IoError::from_error_code(ec));
  if (n == 0) return Err(IoError::write_zero());
  done += n;
  return done == bytes.size();
}

// The bytes from `done` on, once a first try left them: the stream had no
// room, so they wait for room before any is written. A socket's write that
// is short again makes the runtime wait for room before the next. Each
// wait's token goes through `bind`.
template <class Stream, class Bind = Unbound>
boost::asio::awaitable<Result<void, IoError>> write_rest(Stream& stream,
                                                         std::span<const uint8_t> bytes,
                                                         std::size_t done, Bind bind = {}) {
  if (done == bytes.size()) co_return Result<void, IoError>();
  if constexpr (WaitsForRoom<Stream>) {
    auto [ec] = co_await async_wait_writable(stream, bind(kAsTuple));
    if (ec) co_return Err(IoError::from_error_code(ec));
  }
  while (done < bytes.size()) {
    boost::asio::const_buffer rest(bytes.data() + done, bytes.size() - done);
    auto [ec, n] = co_await stream.async_write_some(rest, bind(kAsTuple));
    if (ec) co_return Err(IoError::from_error_code(ec));
    if (n == 0) co_return Err(IoError::write_zero());
    done += n;
  }
  co_return Result<void, IoError>();
}

// Writes every byte: what the stream takes at once without a wait, the
// rest as write_rest writes it.
template <class Stream, class Bind = Unbound>
boost::asio::awaitable<Result<void, IoError>> write_all(Stream& stream,
                                                        std::span<const uint8_t> bytes,
                                                        Bind bind = {}) {
  std::size_t done = 0;
  Result<bool, IoError> now = write_at_once(stream, bytes, done);
  if (!now) co_return Err(std::move(now).error());
  if (*now) co_return Result<void, IoError>();
  co_return co_await write_rest(stream, bytes, done, std::move(bind));
}

// Writes out what a buffering stream holds back; nothing to do for the
// others.
template <class Stream>
boost::asio::awaitable<Result<void, IoError>> flush_stream(Stream& stream) {
  if constexpr (requires { stream.async_flush(kAsTuple); }) {
    auto [ec] = co_await stream.async_flush(kAsTuple);
    if (ec) co_return Err(IoError::from_error_code(ec));
  }
  co_return Result<void, IoError>();
}

// The end of a TCP stream's output toward its peer.
inline boost::system::error_code shutdown_write(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  return ec;
}

}  // namespace quillmere::network_proxy
