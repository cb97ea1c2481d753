/*
 * Checks the in-memory stream from both ends: how much a write takes, what a read returns after
 * shutdown, close or cancellation, and that order survives the ring's wrap. Two small coroutines
 * turn an operation into an error and a byte count for the tests to compare. Operations expected
 * to wait are spawned beside the test, and polling the runtime lets them advance before their
 * result is looked at.
 */
#include "network-proxy/duplex_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "network-proxy/gateway_testing.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Runtime;

struct Step {
  boost::system::error_code ec;
  std::size_t n = 0;
};

asio::awaitable<Step> write_some(DuplexStream& stream, const std::string& bytes) {
  auto [ec, n] = co_await stream.async_write_some(asio::buffer(bytes), kAsTuple);
  co_return Step{ec, n};
}
asio::awaitable<Step> read_some(DuplexStream& stream, std::string& into, std::size_t size) {
  // The buffer needs its full length before the read; the count then trims it, to nothing when the
  // read fails.
  into.assign(size, '\0');
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(into), kAsTuple);
  into.resize(n);
  co_return Step{ec, n};
}

class DuplexStreamTest : public ::testing::Test {
 protected:
  // Declared before the ends so that it is destroyed after them, as they hold its executor.
  Runtime runtime_;
  std::pair<DuplexStream, DuplexStream> ends_ =
      DuplexStream::make_pair(runtime_.context().get_executor());
  DuplexStream& a_ = ends_.first;
  DuplexStream& b_ = ends_.second;
};

TEST_F(DuplexStreamTest, WritesWaitWhile64KiBAreUnread) {
  std::string big(100 * 1024, 'x');
  Step first = runtime_.run(write_some(a_, big));
  EXPECT_FALSE(first.ec);
  EXPECT_EQ(first.n, 64u * 1024);  // takes what fits
  EXPECT_EQ(a_.pending_output(), 64u * 1024);

  // The next write waits until the reader makes room, then takes only that.
  std::optional<Step> second;
  asio::co_spawn(
      runtime_.context(),
      [](DuplexStream& a, std::optional<Step>& out) -> asio::awaitable<void> {
        // The references come in as parameters, not captures: the lambda object is gone while the
        // coroutine still waits.
        out = co_await write_some(a, std::string(10, 'y'));
      }(a_, second),
      asio::detached);
  runtime_.poll();
  EXPECT_FALSE(second);

  std::string got;
  runtime_.run(read_some(b_, got, 4));
  EXPECT_EQ(got, "xxxx");
  runtime_.poll();
  ASSERT_TRUE(second);
  // Ten bytes were offered, but the read freed only four.
  EXPECT_EQ(second->n, 4u);

  // Bytes come out in order across the ring's wrap.
  std::string rest;
  // The head stands at 4 and the four new bytes sit at indexes 0 to 3, so this read copies 65532
  // bytes up to the end of the ring and then 4 from its start.
  Step all = runtime_.run(read_some(b_, rest, 128 * 1024));
  EXPECT_EQ(all.n, 64u * 1024);
  EXPECT_EQ(rest, std::string(64 * 1024 - 4, 'x') + "yyyy");
}

TEST_F(DuplexStreamTest, ShutdownGivesTheRestThenEndOfStream) {
  runtime_.run(write_some(a_, "tail"));
  EXPECT_FALSE(a_.shutdown_write());
  Step late = runtime_.run(write_some(a_, "more"));
  EXPECT_EQ(late.ec, asio::error::broken_pipe);

  std::string got;
  EXPECT_FALSE(runtime_.run(read_some(b_, got, 16)).ec);
  EXPECT_EQ(got, "tail");
  // Only an empty pipe reports the end; the read before this one still found four bytes.
  EXPECT_EQ(runtime_.run(read_some(b_, got, 16)).ec, asio::error::eof);

  // The other direction still works.
  EXPECT_EQ(runtime_.run(write_some(b_, "back")).n, 4u);
  EXPECT_FALSE(runtime_.run(read_some(a_, got, 16)).ec);
  EXPECT_EQ(got, "back");
}

TEST_F(DuplexStreamTest, ClosedEndEndsThePeersReadsAndFailsItsWrites) {
  // A read already waiting is woken by the close.
  std::optional<Step> waiting;
  std::string got;
  asio::co_spawn(
      runtime_.context(),
      [](DuplexStream& b, std::string& got, std::optional<Step>& out) -> asio::awaitable<void> {
        out = co_await read_some(b, got, 16);
      }(b_, got, waiting),
      asio::detached);
  runtime_.poll();
  EXPECT_FALSE(waiting);
  {
    // The move leaves a_ without pipes, so the close comes from gone's destructor at the brace,
    // and a_'s own does nothing later.
    DuplexStream gone = std::move(a_);
  }
  runtime_.poll();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->ec, asio::error::eof);
  EXPECT_EQ(runtime_.run(write_some(b_, "x")).ec, asio::error::broken_pipe);
}

// A read takes bytes only in the attempt that completes it, so one cancelled while waiting has
// removed nothing.
TEST_F(DuplexStreamTest, CancelledReadLeavesTheBytesForTheNext) {
  testing::VirtualTime time;
  auto [index, step] =
      runtime_.run_virtual([](DuplexStream& b) -> asio::awaitable<std::pair<std::size_t, Step>> {
        std::vector<asio::awaitable<Step>> contenders;
        std::string ignored;
        contenders.push_back(read_some(b, ignored, 16));
        contenders.push_back([]() -> asio::awaitable<Step> {
          Timer timer(co_await asio::this_coro::executor, 5ms);
          co_await timer.async_wait(asio::use_awaitable);
          co_return Step{};
        }());
        co_return co_await first_of(std::move(contenders));
      }(b_));
  EXPECT_EQ(index, 1u);
  runtime_.run(write_some(a_, "kept"));
  std::string got;
  runtime_.run(read_some(b_, got, 16));
  EXPECT_EQ(got, "kept");
}

TEST_F(DuplexStreamTest, ExactReadsAcrossSmallWrites) {
  auto result = runtime_.run([](DuplexStream& a, DuplexStream& b) -> asio::awaitable<std::string> {
    std::string text = "hello world";
    for (char c : text) {
      std::string one(1, c);
      // The eleven bytes fit the buffer, so no write waits for the read that starts only
      // afterwards.
      co_await write_some(a, one);
    }
    std::array<uint8_t, 11> out{};
    Result<void, IoError> read = co_await read_exact(b, out);
    co_return read ? std::string(out.begin(), out.end()) : read.error().display();
  }(a_, b_));
  EXPECT_EQ(result, "hello world");
}

}  // namespace
}  // namespace quillmere::network_proxy
