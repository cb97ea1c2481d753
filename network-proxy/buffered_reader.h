// A stream with a read buffer in front: the gateway fills it once to see
// the client's first byte without taking it, and every later reader of the
// connection (SOCKS5, the relay, the HTTP server) reads through it, so
// bytes that arrived together with the first are never lost. Writes pass
// straight through.
//
//   BufferedReader<DuplexStream> reader(std::move(stream));
//   auto filled = co_await reader.fill();   // bytes now buffered, or the read error
//   if (reader.buffered().front() == 0x05) ...
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {

template <class Stream>
class BufferedReader {
 public:
  using executor_type = typename Stream::executor_type;
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedReader(Stream stream) : stream_(std::move(stream)) {}
  // Over bytes another reader of the same stream buffered already.
  BufferedReader(Stream stream, boost::beast::flat_buffer buffered)
      : stream_(std::move(stream)), buffer_(std::move(buffered)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  Stream& inner() { return stream_; }
  // The buffered bytes, for readers (HTTP parsing) that take a buffer of
  // their own: what they consume from it is gone from this reader too.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  std::span<const uint8_t> buffered() const {
    return {static_cast<const uint8_t*>(buffer_.data().data()), buffer_.size()};
  }

  // One read of what the stream has, up to the capacity, kept in the
  // buffer: the number of bytes read (0 at the end of the stream).
  boost::asio::awaitable<Result<std::size_t, boost::system::error_code>> fill() {
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kCapacity), kAsTuple);
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Err(ec);
    buffer_.commit(n);
    co_return n;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          if (buffer_.size() == 0) {
            stream_.async_read_some(buffers, std::move(handler));
            return;
          }
          std::size_t n = boost::asio::buffer_copy(buffers, buffer_.data());
          buffer_.consume(n);
          // Never complete inside the initiating call.
          boost::asio::post(
              stream_.get_executor(),
              boost::asio::append(std::move(handler), boost::system::error_code(), n));
        },
        token, buffers);
  }
  // The buffered bytes first, then what the stream has at once.
  std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    if (buffer_.size() == 0) return network_proxy::try_read_some(stream_, buffer, ec);
    std::size_t n = boost::asio::buffer_copy(buffer, buffer_.data());
    buffer_.consume(n);
    ec = {};
    return n;
  }
  std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return network_proxy::try_write_some(stream_, buffer, ec);
  }
  template <class Token>
    requires WaitsForRoom<Stream>
  auto async_wait_writable(Token&& token) {
    return network_proxy::async_wait_writable(stream_, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Stream stream_;
  boost::beast::flat_buffer buffer_;
};

template <class Stream>
boost::system::error_code shutdown_write(BufferedReader<Stream>& reader) {
  return shutdown_write(reader.inner());
}

}  // namespace quillmere::network_proxy
