#include "network-proxy/body.h"

#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "network-proxy/gateway_testing.h"
#include "network-proxy/http_client.h"
#include "network-proxy/scripted_writes_testing.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Frames given after a wait each, then the end or an error.
class ScriptedBody final : public Body {
 public:
  struct Step {
    Clock::duration wait{};
    std::optional<BodyFrame> frame;  // nothing: the end, or `error` when set
    std::optional<HttpLibraryError> error;
  };
  explicit ScriptedBody(std::deque<Step> steps) : steps_(std::move(steps)) {}

  asio::awaitable<Result<std::optional<BodyFrame>, BodyError>> next_frame() override {
    if (steps_.empty()) co_return std::optional<BodyFrame>();
    Step step = std::move(steps_.front());
    steps_.pop_front();
    Timer timer(co_await asio::this_coro::executor, step.wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (step.error) co_return Err(BodyError(*step.error));
    co_return std::move(step.frame);
  }
  bool is_end_stream() const override { return steps_.empty(); }
  SizeHint size_hint() const override { return {3, 9}; }
  bool frame_ready() const override {
    return !steps_.empty() && steps_.front().wait == Clock::duration{};
  }
  std::optional<Result<std::optional<BodyFrame>, BodyError>> take_ready_frame() override {
    if (steps_.empty()) return Result<std::optional<BodyFrame>, BodyError>(std::nullopt);
    if (!frame_ready()) return std::nullopt;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.error) return Err(BodyError(*step.error));
    return Result<std::optional<BodyFrame>, BodyError>(std::move(step.frame));
  }

 private:
  std::deque<Step> steps_;
};

ScriptedBody::Step data(std::size_t size, Clock::duration wait = {}) {
  return {wait, BodyFrame::data_frame(std::string(size, 'b')), std::nullopt};
}

// Everything a body gives until its end or first error: data sizes, then
// "end" or the error's text. With `take_ready`, what the body has at once
// is taken without awaiting it, as a body's writer does.
std::string drain(testing::Runtime& runtime, Body& body, bool take_ready = false) {
  return runtime.run_virtual([](Body& body, bool take_ready) -> asio::awaitable<std::string> {
    std::string out;
    for (;;) {
      std::optional<Result<std::optional<BodyFrame>, BodyError>> ready;
      if (take_ready) ready = body.take_ready_frame();
      if (!ready) ready.emplace(co_await body.next_frame());
      Result<std::optional<BodyFrame>, BodyError>& next = *ready;
      if (!next) {
        const BodyError& error = next.error();
        if (const auto* gateway = std::get_if<GatewayError>(&error))
          co_return out + gateway->display();
        co_return out + std::get<HttpLibraryError>(error).message;
      }
      if (!*next) co_return out + "end";
      out += (**next).kind == BodyFrame::Kind::Data ? std::to_string((**next).data.size()) + " "
                                                    : std::string("trailers ");
    }
  }(body, take_ready));
}

RelayLimitedBody limited(std::deque<ScriptedBody::Step> steps, std::shared_ptr<RelayBudget> budget,
                         policy::TimeoutDuration idle = {10, 0}) {
  return RelayLimitedBody(std::make_unique<ScriptedBody>(std::move(steps)), idle,
                          std::move(budget));
}

// Frames awaited or taken at once count alike.
TEST(RelayLimitedBodyTest, ExchangeBudgetSharedByRequestAndResponse) {
  testing::VirtualTime time;
  // Before the bodies: their timers belong to it.
  testing::Runtime runtime;
  for (bool take_ready : {false, true}) {
    SCOPED_TRACE(take_ready ? "taken at once" : "awaited");
    auto budget = std::make_shared<RelayBudget>(10);
    RelayLimitedBody request = limited({data(4), data(6)}, budget);
    EXPECT_EQ(drain(runtime, request, take_ready), "4 6 end");
    // One byte more in the response of the same exchange fails it, and the
    // refused frame is not delivered.
    RelayLimitedBody response =
        limited({{{}, BodyFrame::trailers_frame({}), std::nullopt}, data(1), data(1)}, budget);
    EXPECT_EQ(drain(runtime, response, take_ready),
              "trailers gateway relay exceeded its 10-byte limit");
    EXPECT_EQ(budget->used(), 10u);

    auto unlimited = std::make_shared<RelayBudget>(0);
    RelayLimitedBody big = limited({data(1 << 20), data(1 << 20)}, unlimited);
    EXPECT_EQ(drain(runtime, big, take_ready), "1048576 1048576 end");
  }
}

TEST(RelayLimitedBodyTest, IdleTimeRunsFromConstructionAndEachFrame) {
  testing::VirtualTime time;
  // Before the bodies: their timers belong to it.
  testing::Runtime runtime;
  auto budget = std::make_shared<RelayBudget>(0);
  // Each frame within 10 s of the previous one: the deadline moves on.
  RelayLimitedBody steady = limited({data(1, 9s), data(1, 9s), data(1, 9s)}, budget);
  EXPECT_EQ(drain(runtime, steady), "1 1 1 end");

  RelayLimitedBody stalled = limited({data(1, 9s), data(1, 11s)}, budget);
  EXPECT_EQ(drain(runtime, stalled), "1 gateway relay timed out after inactivity");

  // The clock runs from construction, not from the first ask.
  RelayLimitedBody late = limited({data(1, 6s)}, budget);
  Clock::advance(5s);
  EXPECT_EQ(drain(runtime, late), "gateway relay timed out after inactivity");
}

TEST(RelayLimitedBodyTest, InnerErrorsAndHintsPassUnchanged) {
  testing::VirtualTime time;
  // Before the bodies: their timers belong to it.
  testing::Runtime runtime;
  auto budget = std::make_shared<RelayBudget>(0);
  RelayLimitedBody failing =
      limited({data(2), {{}, std::nullopt, HttpLibraryError{"body stream reset"}}}, budget);
  EXPECT_EQ(failing.size_hint(), (SizeHint{3, 9}));
  EXPECT_FALSE(failing.is_end_stream());
  EXPECT_EQ(drain(runtime, failing), "2 body stream reset");
  EXPECT_TRUE(failing.is_end_stream());
}

// What a stream was given, write by write, and when; with `takes_at_once`
// it takes every write without waiting, as a socket with room does.
struct RecordingStream {
  using executor_type = asio::any_io_executor;
  executor_type executor;
  bool takes_at_once = false;
  std::vector<std::pair<Clock::time_point, std::string>> writes;

  executor_type get_executor() const { return executor; }
  std::size_t try_write_some(asio::const_buffer buffer, boost::system::error_code& ec) {
    if (!takes_at_once) {
      ec = asio::error::would_block;
      return 0;
    }
    ec = {};
    writes.emplace_back(Clock::now(),
                        std::string(static_cast<const char*>(buffer.data()), buffer.size()));
    return buffer.size();
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::string bytes(asio::buffers_begin(buffers), asio::buffers_end(buffers));
    writes.emplace_back(Clock::now(), bytes);
    return asio::post(executor, asio::append(std::forward<Token>(token),
                                             boost::system::error_code(), bytes.size()));
  }
};

// Bodies written after the head "HEAD", with the bytes of each write on a
// stream that has room.
struct BodyCase {
  const char* name;
  std::deque<ScriptedBody::Step> steps;
  Framing framing;
  std::vector<std::string> writes;
};
std::vector<BodyCase> body_cases() {
  return {
      {"ready", {data(3)}, Framing::Length, {"HEADbbb"}},
      {"later", {data(3, 5s)}, Framing::Length, {"HEAD", "bbb"}},
      {"ready, chunked",
       {data(3), data(2, 5s)},
       Framing::Chunked,
       {"HEAD3\r\nbbb\r\n", "2\r\nbb\r\n", "0\r\n\r\n"}},
      {"no body", {}, Framing::None, {"HEAD"}},
  };
}

// Writes "HEAD" and the body with write_body, or, with `at_once_first`, as
// a response is written: first what goes without waiting, then the rest
// from where that stopped.
template <class Stream>
asio::awaitable<Result<void, GatewayError>> write_after_head(Stream& stream, Body& body,
                                                             Framing framing, bool at_once_first) {
  if (!at_once_first) co_return co_await write_body(stream, body, framing, "HEAD");
  BodyWriting writing{"HEAD"};
  if (auto done = write_body_at_once(stream, body, framing, writing)) co_return std::move(*done);
  co_return co_await write_body_rest(stream, body, framing, std::move(writing));
}

// A head goes out at once, whatever the body does; only a first frame the
// body holds already shares its write.
TEST(WriteBodyTest, AHeadWaitsForNoFrameAndSharesAReadyOne) {
  testing::VirtualTime time;
  testing::Runtime runtime;
  // Also as a response is written, on a stream that waits or not.
  struct Mode {
    bool at_once_first;
    bool takes_at_once;
  };
  for (Mode mode : {Mode{false, false}, Mode{true, false}, Mode{true, true}}) {
    const bool at_once_first = mode.at_once_first;
    for (const BodyCase& c : body_cases()) {
      SCOPED_TRACE(std::string(c.name) + (at_once_first ? ", at once first" : "") +
                   (mode.takes_at_once ? ", taken at once" : ""));
      ScriptedBody body(c.steps);
      RecordingStream stream{runtime.context().get_executor(), mode.takes_at_once, {}};
      const Clock::time_point start = Clock::now();
      Result<void, GatewayError> written =
          runtime.run_virtual(write_after_head(stream, body, c.framing, at_once_first));
      ASSERT_TRUE(written);
      std::vector<std::string> writes;
      for (const auto& [at, bytes] : stream.writes) writes.push_back(bytes);
      EXPECT_EQ(writes, c.writes);
      ASSERT_FALSE(stream.writes.empty());
      EXPECT_EQ(stream.writes.front().first, start);
    }
  }
}

// When the first write finds no room, or room for two bytes only, what it
// leaves waits for room before it is written, with no second try; every
// later write is tried at once again. The same when what goes without
// waiting is written first, as a response is.
TEST(WriteBodyTest, WhatAFullStreamLeftWaitsForRoom) {
  testing::VirtualTime time;
  testing::Runtime runtime;
  for (auto [short_first, at_once_first] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    for (const BodyCase& c : body_cases()) {
      SCOPED_TRACE(std::string(c.name) + (short_first ? ", short" : ", no room") +
                   (at_once_first ? ", at once first" : ""));
      const std::size_t first = c.writes.front().size();
      const std::size_t taken = short_first ? 2 : 0;
      std::vector<std::string> calls = {
          "try " + std::to_string(first) + (short_first ? "/2" : "/no room"), "wait",
          "write " + std::to_string(first - taken) + "/" + std::to_string(first - taken)};
      std::string bytes;
      for (const std::string& write : c.writes) {
        if (!bytes.empty())
          calls.push_back("try " + std::to_string(write.size()) + "/" +
                          std::to_string(write.size()));
        bytes += write;
      }
      ScriptedBody body(c.steps);
      testing::ScriptedWrites<> stream{runtime.context().get_executor(),
                                       {short_first ? testing::WriteTake(2) : testing::kNoRoom},
                                       {},
                                       {}};
      Result<void, GatewayError> written =
          runtime.run_virtual(write_after_head(stream, body, c.framing, at_once_first));
      ASSERT_TRUE(written);
      EXPECT_EQ(stream.calls, calls);
      EXPECT_EQ(stream.written, bytes);
    }
  }
}

}  // namespace
}  // namespace quillmere::network_proxy
