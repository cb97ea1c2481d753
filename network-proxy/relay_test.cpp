/*
 * The tests run relay_bidirectional between two in-memory stream pairs, and once against a real
 * loopback TCP socket, to pin down when a relay ends and what each peer still reads. In the
 * fixture, start comes first: it builds the pairs, keeps the outer ends as client_ and upstream_,
 * and spawns the relay on the inner ones. A test then sends, reads or closes at the outer ends,
 * and outcome joins the task. The idle tests compare the two times that start and outcome record.
 * The byte accounting of reserve_relay_bytes is also tested alone.
 */
#include "network-proxy/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "network-proxy/duplex_stream.h"
#include "network-proxy/duplex_stream_testing.h"
#include "network-proxy/gateway_testing.h"
#include "network-proxy/socks5_testing.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Runtime;
using testing::send;
using testing::sleep_for;

TEST(ReserveRelayBytesTest, WholeChunksWithinTheLimit) {
  struct Case {
    // Zero means no limit: that row accepts chunks up to UINT64_MAX in total.
    uint64_t limit;
    std::vector<uint64_t> chunks;
    std::vector<bool> accepted;
    // The counter at the end, which holds accepted chunks only. With limit 10 and chunks 6 and 6,
    // the second would make 12, so it is refused whole and the counter stays at 6.
    uint64_t total;
  };
  // A zero-byte chunk passes even when the budget is spent, as the last 0 after 4 + 6 = 10 shows.
  const Case cases[] = {
      {10, {6, 6}, {true, false}, 6},
      {10, {4, 6, 1}, {true, true, false}, 10},
      {10, {4, 0, 6, 0}, {true, true, true, true}, 10},
      {10, {11}, {false}, 0},
      {0, {UINT64_MAX / 2, UINT64_MAX / 2, 1}, {true, true, true}, UINT64_MAX},
      // A sum beyond 64 bits is refused, not wrapped.
      {UINT64_MAX, {UINT64_MAX - 1, 2}, {true, false}, UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    // One counter for the whole row, since each chunk is judged against what the earlier ones
    // left.
    std::atomic<uint64_t> counter{0};
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      Result<void, GatewayError> reserved = reserve_relay_bytes(counter, c.chunks[i], c.limit);
      EXPECT_EQ(reserved.has_value(), c.accepted[i]) << c.limit << " chunk " << i;
      if (!reserved) {
        EXPECT_EQ(reserved.error().kind, GatewayError::Kind::RelayByteLimitExceeded);
        EXPECT_EQ(reserved.error().limit, c.limit);
      }
    }
    EXPECT_EQ(counter.load(), c.total) << c.limit;
  }
}

// Folds success and failure into one string, so a failed comparison prints the error's text.
std::string describe(const RelayResult& result) {
  if (!result) return result.error().display();
  return *result == RelayEnd::Finished ? "finished" : "idle";
}

// A failed read comes back as "error: ..." text, which makes the caller's comparison fail with the
// reason in view. The stream is held by reference and must outlive the wait.
asio::awaitable<std::string> receive(DuplexStream& stream, std::size_t size) {
  std::string out(size, '\0');
  Result<void, IoError> read =
      co_await read_exact(stream, std::span(reinterpret_cast<uint8_t*>(out.data()), size));
  co_return read ? out : "error: " + read.error().display();
}

// client <-> [relay] <-> upstream, all in memory.
class RelayTest : public ::testing::Test {
 public:
  // Can be called again within a test: every call replaces the streams, the task and the start
  // time. The long default idle time keeps it out of tests that are about something else.
  void start(uint64_t limit, policy::TimeoutDuration idle = {300, 0}) {
    auto executor = runtime_.context().get_executor();
    auto [client, relay_client] = DuplexStream::make_pair(executor);
    auto [relay_upstream, upstream] = DuplexStream::make_pair(executor);
    client_.emplace(std::move(client));
    upstream_.emplace(std::move(upstream));
    // Taken before the spawn, so the measured span cannot come out shorter than the relay's own
    // wait.
    started_ = Clock::now();
    relay_ = spawn_task(executor, relay_bidirectional(std::move(relay_client),
                                                      std::move(relay_upstream), limit, idle));
  }
  // For a relay that ends by itself. An aborted one yields a TaskJoinError instead of a
  // RelayResult, so the abort test joins directly.
  RelayResult outcome() {
    Result<RelayResult, TaskJoinError> joined = runtime_.run_virtual(relay_.join());
    EXPECT_TRUE(joined);
    ended_ = Clock::now();
    return std::move(joined).value();
  }

  // Declared first so that it is destroyed last: the streams and the task use its executor.
  Runtime runtime_;
  std::optional<DuplexStream> client_;
  std::optional<DuplexStream> upstream_;
  TaskHandle<RelayResult> relay_;
  Clock::time_point started_, ended_;
};

// Both directions draw on one budget: 6 bytes out and 6 in make 12 and break a limit of 10, though
// neither does alone, while 4 and 6 fit exactly.
TEST_F(RelayTest, ByteLimitSharedByBothDirections) {
  struct Case {
    uint64_t limit;
    std::string outward, inward;  // sent by the client, then by the upstream
    bool inward_passes;
  };
  const Case cases[] = {
      {10, "123456", "abcdef", false},
      {10, "1234", "abcdef", true},
      {0, std::string(100000, 'o'), std::string(100000, 'i'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    start(c.limit);
    // The lambda takes its data as parameters, which live in the coroutine's frame; captures would
    // live in the lambda object instead.
    EXPECT_EQ(runtime_.run([](RelayTest& t, std::string bytes) -> asio::awaitable<std::string> {
      co_await send(*t.client_, bytes);
      co_return co_await receive(*t.upstream_, bytes.size());
    }(*this, c.outward)),
              c.outward);
    // This send completes before the client starts to read, so the bytes must find room in the
    // streams and the relay meanwhile.
    runtime_.run(send(*upstream_, c.inward));
    if (!c.inward_passes) {
      RelayResult result = outcome();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "gateway relay exceeded its 10-byte limit");
      // Nothing of the refused chunk reached the client.
      client_->shutdown_write();
      EXPECT_EQ(runtime_.run(testing::read_to_end(*client_)), "");
      continue;
    }
    EXPECT_EQ(runtime_.run(receive(*client_, c.inward.size())), c.inward);
    // With 4 + 6 bytes counted, one more makes 11. The unlimited relay has no such end and
    // finishes only once both sides stop writing.
    if (c.limit != 0) {
      // The budget is spent: the next non-empty chunk fails the relay.
      runtime_.run(send(*client_, "x"));
      RelayResult result = outcome();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, GatewayError::Kind::RelayByteLimitExceeded);
    } else {
      client_->shutdown_write();
      upstream_->shutdown_write();
      EXPECT_EQ(describe(outcome()), "finished");
    }
  }
}

TEST_F(RelayTest, HalfCloseEitherWay) {
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first);
    start(0);
    // Bound after start, which replaces both streams; references from an earlier round would not
    // do.
    DuplexStream& first = client_first ? *client_ : *upstream_;
    DuplexStream& second = client_first ? *upstream_ : *client_;
    first.shutdown_write();
    // The other side sees the end of its input and can still send.
    EXPECT_EQ(runtime_.run(testing::read_to_end(second)), "");
    runtime_.run(send(second, "still flowing"));
    EXPECT_EQ(runtime_.run(receive(first, 13)), "still flowing");
    // One closed direction does not finish the relay; the second shutdown below does.
    EXPECT_FALSE(relay_.is_finished());
    second.shutdown_write();
    EXPECT_EQ(describe(outcome()), "finished");
  }
}

TEST_F(RelayTest, IdleAfterHalfCloseEnds) {
  // Created before start, so the start time and the relay's timer use the same clock as the end
  // time.
  testing::VirtualTime time;
  start(0, {10, 0});
  client_->shutdown_write();
  RelayResult result = outcome();
  EXPECT_EQ(describe(result), "idle");
  EXPECT_GE(ended_ - started_, 10s);
  // The narrow upper bound shows that the idle time runs once, not once per direction.
  EXPECT_LT(ended_ - started_, 10s + 5ms);
}

// Each 9 s gap is under the 10 s idle time, while the 20 gaps add up to 180 s. Only the upstream
// sends, so traffic one way has to keep the silent direction open too.
TEST_F(RelayTest, SteadyTrickleKeepsTheRelayOpen) {
  testing::VirtualTime time;
  start(0, {10, 0});
  // A byte every 9 s for three minutes, read as it comes.
  Clock::time_point last =
      runtime_.run_virtual([](RelayTest& t) -> asio::awaitable<Clock::time_point> {
        for (int i = 0; i < 20; ++i) {
          co_await sleep_for(9s);
          co_await send(*t.upstream_, "t");
          EXPECT_EQ(co_await receive(*t.client_, 1), "t");
        }
        co_return Clock::now();
      }(*this));
  EXPECT_FALSE(relay_.is_finished());
  EXPECT_EQ(describe(outcome()), "idle");
  // Idle time counts from the last byte, not from the start of the relay.
  EXPECT_GE(ended_ - last, 10s);
  EXPECT_LT(ended_ - last, 10s + 5ms);
}

// Of the 81920 bytes sent, 65536 fill the client's buffer and 16384 are left over. A pending write
// does not count as activity, so the relay ends as idle.
TEST_F(RelayTest, WriteBlockedLongerThanTheIdleTimeEndsIt) {
  testing::VirtualTime time;
  start(0, {10, 0});
  // The client reads nothing: once its 64 KiB are full, the write toward
  // it waits, and no chunk completes.
  runtime_.run(send(*upstream_, std::string(64 * 1024 + 16384, 'x')));
  EXPECT_EQ(describe(outcome()), "idle");
}

TEST_F(RelayTest, IoErrorEndsTheRelayWhileTheOtherDirectionIsMidWrite) {
  start(0);
  // Toward the client: stuck in a write, its 64 KiB full.
  runtime_.run(send(*upstream_, std::string(100 * 1024, 'x')));
  // Lets the relay run until its write toward the client blocks, before the other direction fails.
  runtime_.poll();
  // Toward the upstream: a write into a closed stream.
  upstream_->close();
  runtime_.run(send(*client_, "x"));
  // The stuck write can never complete, as the client reads nothing. The error must end the relay
  // without waiting for it.
  RelayResult result = outcome();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::Io);
  ASSERT_NE(result.error().io_source(), nullptr);
  EXPECT_EQ(result.error().io_source()->kind, IoError::Kind::BrokenPipe);
}

TEST_F(RelayTest, AbortReachesBothDirectionsAndClosesTheStreams) {
  start(0);
  runtime_.run(send(*client_, "in flight"));
  // Moves the bytes through to the upstream's buffer before the abort, which is why they can still
  // be read at the end.
  runtime_.poll();
  EXPECT_FALSE(relay_.is_finished());
  relay_.abort();
  Result<RelayResult, TaskJoinError> joined = runtime_.run(relay_.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled);
  // Both relay ends went away with the relay: each peer reads the end.
  EXPECT_EQ(runtime_.run(testing::read_to_end(*client_)), "");
  EXPECT_EQ(runtime_.run(testing::read_to_end(*upstream_)), "in flight");
}

TEST(RelayTcpTest, ClientShutdownBecomesASendShutdownUpstream) {
  Runtime runtime;
  auto executor = runtime.context().get_executor();
  // Port 0 lets the system pick a free one, which connect then reads from local_endpoint.
  tcp::acceptor acceptor(runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket upstream(runtime.context());
  // This blocking connect returns before accept is called, because the listening socket queues the
  // connection.
  upstream.connect(acceptor.local_endpoint());
  tcp::socket origin = acceptor.accept();

  auto [client, relay_client] = DuplexStream::make_pair(executor);
  TaskHandle<RelayResult> relay = spawn_task(
      executor, relay_bidirectional(std::move(relay_client), std::move(upstream), 0, {300, 0}));
  std::string seen =
      runtime.run([](DuplexStream& client, tcp::socket& origin) -> asio::awaitable<std::string> {
        co_await send(client, "request");
        client.shutdown_write();
        // The origin reads the request, then the end of it.
        std::string got;
        char chunk[64];
        for (;;) {
          auto [ec, n] = co_await origin.async_read_some(asio::buffer(chunk), kAsTuple);
          // End of file arrives as an error. It comes only if the relay passes on the client's
          // shutdown; otherwise the origin would wait here and never respond.
          if (ec) break;
          got.append(chunk, n);
        }
        co_await asio::async_write(origin, asio::buffer(std::string_view("response")),
                                   asio::use_awaitable);
        // Ends the other direction, so that read_to_end returns and the relay can finish.
        origin.shutdown(tcp::socket::shutdown_send);
        co_return got + "|" + co_await testing::read_to_end(client);
      }(client, origin));
  EXPECT_EQ(seen, "request|response");
  Result<RelayResult, TaskJoinError> done = runtime.run(relay.join());
  ASSERT_TRUE(done);
  EXPECT_EQ(describe(*done), "finished");
}

}  // namespace
}  // namespace quillmere::network_proxy
