#include "network-proxy/stream_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "network-proxy/buffered_reader.h"
#include "network-proxy/gateway_stream.h"
#include "network-proxy/gateway_testing.h"
#include "network-proxy/http.h"
#include "network-proxy/scripted_writes_testing.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using testing::kAll;
using testing::kNoRoom;
using testing::ScriptedWrites;
using testing::WriteTake;

// What the first try leaves is written only once the stream has room: no
// write is tried on a stream known to be full, and a stream that cannot
// tell when it has room goes straight to a write that waits. Every byte
// arrives once, in order, and a failure at any point is the result.
TEST(WriteAllTest, WhatTheFirstTryLeavesWaitsForRoom) {
  testing::Runtime runtime;
  const auto reset = make_error_code(asio::error::connection_reset);
  const std::string bytes = "0123456789";
  struct Case {
    const char* name;
    bool waits;
    std::deque<WriteTake> script;
    std::vector<std::string> calls;
    std::optional<IoError> error;
  } cases[] = {
      {"taken at once", true, {kAll}, {"try 10/10"}, {}},
      {"short", true, {4}, {"try 10/4", "wait", "write 6/6"}, {}},
      {"no room", true, {kNoRoom}, {"try 10/no room", "wait", "write 10/10"}, {}},
      {"short after the wait", true, {4, 3}, {"try 10/4", "wait", "write 6/3", "write 3/3"}, {}},
      {"no room, cannot wait", false, {kNoRoom}, {"try 10/no room", "write 10/10"}, {}},
      {"short, cannot wait", false, {4}, {"try 10/4", "write 6/6"}, {}},
      {"fails at once", true, {reset}, {"try 10/failed"}, IoError::from_error_code(reset)},
      {"fails after the wait",
       true,
       {4, reset},
       {"try 10/4", "wait", "write 6/failed"},
       IoError::from_error_code(reset)},
      {"takes nothing", true, {0}, {"try 10/0"}, IoError::write_zero()},
      {"takes nothing after the wait",
       true,
       {4, 0},
       {"try 10/4", "wait", "write 6/0"},
       IoError::write_zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    std::string written;
    Result<void, IoError> result;
    auto run = [&](auto stream) {
      result = runtime.run([](decltype(stream)& stream,
                              const std::string& bytes) -> asio::awaitable<Result<void, IoError>> {
        co_return co_await write_all(stream, byte_span(bytes));
      }(stream, bytes));
      calls = stream.calls;
      written = stream.written;
    };
    if (c.waits)
      run(ScriptedWrites<true>{runtime.context().get_executor(), c.script, {}, {}});
    else
      run(ScriptedWrites<false>{runtime.context().get_executor(), c.script, {}, {}});
    EXPECT_EQ(calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error->display());
      EXPECT_EQ(written, bytes.substr(0, written.size()));
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(written, bytes);
    }
  }
}

// A write far larger than what the socket's buffers hold goes out partly
// at once and partly after waits (the reader only runs while the writer
// waits); the peer must read every byte once, in order, whether the writer
// is the socket itself or a wrapper of it that passes the wait for room on.
TEST(WriteAllTest, PartialWritesDeliverEveryByteInOrder) {
  using Write =
      std::function<asio::awaitable<Result<void, IoError>>(tcp::socket&, const std::string&)>;
  struct Case {
    const char* name;
    Write write;
  } cases[] = {
      {"socket",
       [](tcp::socket& socket, const std::string& bytes) -> asio::awaitable<Result<void, IoError>> {
         co_return co_await write_all(socket, byte_span(bytes));
       }},
      {"activity stream",
       [](tcp::socket& socket, const std::string& bytes) -> asio::awaitable<Result<void, IoError>> {
         ActivityStream<tcp::socket> stream(std::move(socket), ConnectionActivity::make());
         co_return co_await write_all(stream, byte_span(bytes));
       }},
      {"gateway stream behind a reader",
       [](tcp::socket& socket, const std::string& bytes) -> asio::awaitable<Result<void, IoError>> {
         BufferedReader<ActivityStream<GatewayStream>> stream(ActivityStream<GatewayStream>(
             GatewayStream(std::move(socket), {}), ConnectionActivity::make()));
         co_return co_await write_all(stream, byte_span(bytes));
       }},
  };
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Runtime runtime;
    tcp::acceptor acceptor(runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket writer(runtime.context());
    writer.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();
    writer.set_option(tcp::socket::send_buffer_size(4096));
    writer.set_option(tcp::no_delay(true));

    std::string received;
    asio::co_spawn(
        runtime.context(),
        [](tcp::socket& reader, std::string& received, std::size_t size) -> asio::awaitable<void> {
          received.resize(size);
          (void)co_await asio::async_read(reader, asio::buffer(received), kAsTuple);
        }(reader, received, bytes.size()),
        asio::detached);
    Result<void, IoError> written = runtime.run(c.write(writer, bytes));
    ASSERT_TRUE(written) << written.error().display();
    while (runtime.poll() != 0) {
    }
    EXPECT_TRUE(received == bytes);
  }
}

}  // namespace
}  // namespace quillmere::network_proxy
