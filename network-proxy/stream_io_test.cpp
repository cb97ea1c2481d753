#include "network-proxy/stream_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <string>

#include "network-proxy/gateway_testing.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A write far larger than what the socket's buffers hold goes out partly
// at once and partly after waits (the reader only runs while the writer
// waits); the peer must read every byte once, in order.
TEST(WriteAllTest, PartialWritesDeliverEveryByteInOrder) {
  testing::Runtime runtime;
  tcp::acceptor acceptor(runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket writer(runtime.context());
  writer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();
  writer.set_option(tcp::socket::send_buffer_size(4096));
  writer.set_option(tcp::no_delay(true));

  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  asio::co_spawn(
      runtime.context(),
      [](tcp::socket& reader, std::string& received, std::size_t size) -> asio::awaitable<void> {
        received.resize(size);
        (void)co_await asio::async_read(reader, asio::buffer(received), kAsTuple);
      }(reader, received, bytes.size()),
      asio::detached);
  Result<void, IoError> written = runtime.run(
      [](tcp::socket& writer, const std::string& bytes) -> asio::awaitable<Result<void, IoError>> {
        co_return co_await write_all(writer, byte_span(bytes));
      }(writer, bytes));
  ASSERT_TRUE(written) << written.error().display();
  while (runtime.poll() != 0) {
  }
  EXPECT_TRUE(received == bytes);
}

}  // namespace
}  // namespace quillmere::network_proxy
