// The stream the gateway serves one connection on: the gateway end of an
// in-memory stream, or the accepted socket itself behind a few bytes the
// ingress puts in front of it (its preamble), which are read first. Every
// other read, each write and the end of output go straight to the stream
// underneath, so a relay over the socket costs no copy in between.
//
//   GatewayStream stream(std::move(socket), ingress_preamble(key));
//   co_await serve_connection(gateway, std::move(stream));
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "network-proxy/duplex_stream.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {

class GatewayStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // The in-memory stream as it is.
  GatewayStream(DuplexStream stream)  // NOLINT(google-explicit-constructor)
      : executor_(stream.get_executor()), duplex_(std::move(stream)) {}
  GatewayStream(boost::asio::ip::tcp::socket socket, std::span<const uint8_t> head)
      : executor_(socket.get_executor()),
        head_(head.begin(), head.end()),
        socket_(std::move(socket)) {}
  GatewayStream(GatewayStream&&) noexcept = default;
  GatewayStream& operator=(GatewayStream&&) noexcept = default;

  executor_type get_executor() const { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          if (head_read_ < head_.size()) {
            std::size_t n =
                boost::asio::buffer_copy(buffers, boost::asio::buffer(head_) + head_read_);
            head_read_ += n;
            // Never inside the initiating call, as a socket read completes.
            boost::asio::post(
                executor_, boost::asio::append(std::move(handler), boost::system::error_code(), n));
            return;
          }
          if (socket_)
            socket_->async_read_some(buffers, std::move(handler));
          else
            duplex_->async_read_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          if (socket_)
            socket_->async_write_some(buffers, std::move(handler));
          else
            duplex_->async_write_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  // What the socket has or takes at once (see stream_io.h); the in-memory
  // stream always waits.
  std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    if (head_read_ < head_.size()) {
      std::size_t n = boost::asio::buffer_copy(buffer, boost::asio::buffer(head_) + head_read_);
      head_read_ += n;
      ec = {};
      return n;
    }
    return socket_ ? network_proxy::try_read_some(*socket_, buffer, ec)
                   : network_proxy::try_read_some(*duplex_, buffer, ec);
  }
  std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return socket_ ? network_proxy::try_write_some(*socket_, buffer, ec)
                   : network_proxy::try_write_some(*duplex_, buffer, ec);
  }
  // Room for more bytes on the socket. The in-memory stream cannot tell:
  // its wait ends at once, and its writes wait for room themselves.
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (socket_)
            socket_->async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(handler));
          else
            boost::asio::post(executor_,
                              boost::asio::append(std::move(handler), boost::system::error_code()));
        },
        token);
  }

  // The end of this side's output; the peer reads the end of the stream.
  boost::system::error_code shutdown_write() {
    if (!socket_) return duplex_->shutdown_write();
    boost::system::error_code ec;
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
  }

 private:
  executor_type executor_;
  std::vector<uint8_t> head_;
  std::size_t head_read_ = 0;
  std::optional<DuplexStream> duplex_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
};

inline boost::system::error_code shutdown_write(GatewayStream& stream) {
  return stream.shutdown_write();
}

}  // namespace quillmere::network_proxy
