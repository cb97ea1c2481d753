#include "network-proxy/http.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <chrono>
#include <string>

#include "network-proxy/duplex_stream.h"
#include "network-proxy/duplex_stream_testing.h"
#include "network-proxy/gateway_testing.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::Runtime;
using testing::send;
using testing::sleep_for;

// Forwarded header rules

http::fields fields_of(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  http::fields fields;
  for (const auto& [name, value] : list) fields.insert(name, value);
  return fields;
}

// The reason of an InvalidHttpRequest, the name of any other error, or "ok".
template <class T>
std::string outcome_of(const Result<T, GatewayError>& result) {
  if (result) return "ok";
  if (result.error().kind == GatewayError::Kind::InvalidHttpRequest)
    return std::string(result.error().reason);
  return std::string(name_of(result.error().kind));
}

TEST(HostHeaderTest, Table) {
  const NetworkTarget name{"example.com", 80};
  const NetworkTarget ipv6{"::1", 8080};
  const std::string mismatch = "Host header does not match the absolute request target";
  const std::string invalid = "ordinary proxy request has an invalid Host header";
  struct Case {
    http::fields headers;
    NetworkTarget target;
    std::string expected;
  } cases[] = {
      {fields_of({}), name, "ordinary proxy request is missing its Host header"},
      {fields_of({{"Host", "example.com"}, {"host", "example.com"}}), name,
       "ordinary proxy request contains multiple Host headers"},
      {fields_of({{"Host", "example.com\x7f"}}), name, invalid},
      {fields_of({{"Host", "exampl\xc3\xa9.com"}}), name, invalid},
      {fields_of({{"Host", "Example.COM."}}), name, "ok"},
      {fields_of({{"Host", "example.com:80"}}), name, "ok"},
      {fields_of({{"Host", "example.com:8080"}}), name, mismatch},
      {fields_of({{"Host", "other.com"}}), name, mismatch},
      {fields_of({{"Host", "user@example.com"}}), name, "InvalidAuthority"},
      {fields_of({{"Host", ""}}), name, "InvalidAuthority"},
      {fields_of({{"Host", "[0:0:0:0:0:0:0:1]:8080"}}), ipv6, "ok"},
      {fields_of({{"Host", "[::1]"}}), ipv6, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(outcome_of(check_host_header(c.headers, c.target)), c.expected);
  }
}

TEST(ForwardRequestHeadersTest, HostFromTheTarget) {
  struct Case {
    NetworkTarget target;
    std::string_view host;
  } cases[] = {
      {{"example.com", 80}, "example.com"},
      {{"example.com", 8080}, "example.com:8080"},
      {{"::1", 8080}, "[::1]:8080"},
      {{"::1", 80}, "[::1]"},
  };
  for (const Case& c : cases) {
    http::fields headers = fields_of({{"Host", "client.example"}, {"Host", "second"}});
    ASSERT_TRUE(prepare_forward_request_headers(headers, c.target));
    EXPECT_EQ(headers.count(http::field::host), 1u);
    EXPECT_EQ(headers[http::field::host], c.host);
  }
}

TEST(ForwardRequestHeadersTest, HopByHopHeadersAndTheNamedOnesGo) {
  http::fields headers = fields_of({{"Connection", "keep-alive, X-Custom"},
                                    {"Connection", "x-other"},
                                    {"Keep-Alive", "timeout=5"},
                                    {"X-Custom", "1"},
                                    {"X-Other", "2"},
                                    {"Proxy-Connection", "keep-alive"},
                                    {"Proxy-Authorization", "Basic eDp5"},
                                    {"TE", "trailers"},
                                    {"Upgrade", "websocket"},
                                    {"Trailer", "x"},
                                    {"Transfer-Encoding", "chunked"},
                                    {"Accept", "*/*"},
                                    {"Host", "h"}});
  ASSERT_TRUE(prepare_forward_request_headers(headers, {"h", 80}));
  std::vector<std::string> left;
  for (const auto& field : headers) left.emplace_back(field.name_string());
  EXPECT_EQ(left, (std::vector<std::string>{"Accept", "Host"}));

  // A refused Connection value changes nothing, on either side.
  http::fields bad = fields_of({{"Connection", "a b"}, {"Upgrade", "x"}});
  Result<void, GatewayError> request = prepare_forward_request_headers(bad, {"h", 80});
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind, GatewayError::Kind::InvalidHttpRequest);
  EXPECT_EQ(bad.count("upgrade"), 1u);
  Result<void, GatewayError> response = prepare_forward_response_headers(bad);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, GatewayError::Kind::InvalidHttpResponse);
  EXPECT_EQ(response.error().http_response().body, "invalid upstream response\n");

  http::fields answer = fields_of({{"Connection", "x-drop"},
                                   {"X-Drop", "1"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"Content-Type", "text/plain"}});
  ASSERT_TRUE(prepare_forward_response_headers(answer));
  EXPECT_EQ(answer.count("x-drop") + answer.count("connection") + answer.count("transfer-encoding"),
            0u);
  EXPECT_EQ(answer.count("content-type"), 1u);
}

TEST(RequestTargetTest, AbsoluteTargetAndOriginForm) {
  const std::string not_absolute = "ordinary proxy requests require an absolute http URI";
  struct Case {
    std::string_view target;
    std::string parsed;  // outcome of parse_absolute_http_target
    std::string origin;  // to_origin_form, or its outcome
  } cases[] = {
      {"http://h/a?b=1", "ok", "/a?b=1"},
      {"HTTP://h:8080", "ok", "/"},
      {"http://h?x=1", "ok", "/?x=1"},
      {"http://h/a#fragment", "ok", "/a"},
      {"https://h/", not_absolute, "/"},
      {"/index.html", not_absolute, "/index.html"},
      {"*", not_absolute, "/"},
      {"h:443", not_absolute, "/"},
      {"http:///x", "absolute URI is missing an authority", "/x"},
      {"http://u@h/", "InvalidAuthority", "/"},
      {"http://h:0/", "InvalidAuthority", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(outcome_of(parse_absolute_http_target(c.target)), c.parsed);
    Result<std::string, GatewayError> origin = to_origin_form(c.target);
    EXPECT_EQ(origin ? *origin : outcome_of(origin), c.origin);
  }
  EXPECT_EQ(parse_absolute_http_target("http://[::1]:8080/").value(), (NetworkTarget{"::1", 8080}));
  EXPECT_EQ(parse_absolute_http_target("http://h/").value(), (NetworkTarget{"h", 80}));
}

TEST(ConnectBodyTest, OnlyAnAbsentOrZeroLengthPasses) {
  const std::string refused = "CONNECT request bodies are not supported";
  struct Case {
    http::fields headers;
    std::string expected;
  } cases[] = {
      {fields_of({}), "ok"},
      {fields_of({{"Content-Length", "0"}}), "ok"},
      {fields_of({{"Content-Length", "00"}}), refused},
      {fields_of({{"Content-Length", "5"}}), refused},
      {fields_of({{"Transfer-Encoding", "identity"}}), refused},
      {fields_of({{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}}), refused},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(reject_connect_body(c.headers)), c.expected);
}

// Connection header tokens

constexpr std::string_view kNonAscii = "Connection header contains non-ASCII data";
constexpr std::string_view kInvalidName = "Connection header contains an invalid field name";

TEST(ConnectionHeaderTokensTest, Values) {
  struct Case {
    std::vector<std::string_view> values;
    std::vector<std::string> tokens;  // when accepted
    std::string_view reason = {};     // when refused
  };
  const Case cases[] = {
      {{}, {}},
      {{"close, Upgrade"}, {"close", "upgrade"}},
      {{"Keep-Alive"}, {"keep-alive"}},
      {{"\tclose\t"}, {"close"}},
      {{"a,a, A"}, {"a", "a", "a"}},
      {{"x-!#$%&'*+-.^_`|~9"}, {"x-!#$%&'*+-.^_`|~9"}},
      {{"close", "TE"}, {"close", "te"}},
      {{"close,"}, {}, kInvalidName},
      {{",close"}, {}, kInvalidName},
      {{"close,,te"}, {}, kInvalidName},
      {{""}, {}, kInvalidName},
      {{" "}, {}, kInvalidName},
      {{"keep alive"}, {}, kInvalidName},
      {{"close;x"}, {}, kInvalidName},
      {{"\"close\""}, {}, kInvalidName},
      {{"close\x7f"}, {}, kNonAscii},
      {{"close\x01"}, {}, kNonAscii},
      {{"clos\xc3\xa9"}, {}, kNonAscii},
      {{"close\r\n"}, {}, kNonAscii},
      // The first failure ends the call: a bad second field discards the
      // first field's names, and a bad name comes before a later bad byte.
      {{"close", "te\x80"}, {}, kNonAscii},
      {{"a,", "\x80"}, {}, kInvalidName},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (std::string_view v : c.values) shown += "[" + std::string(v) + "]";
    SCOPED_TRACE(shown);
    Result<std::vector<std::string>, GatewayError> request =
        connection_header_tokens(c.values, HeaderSide::Request);
    if (c.reason.empty()) {
      ASSERT_TRUE(request) << request.error().display();
      EXPECT_EQ(*request, c.tokens);
      continue;
    }
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, GatewayError::Kind::InvalidHttpRequest);
    EXPECT_EQ(request.error().reason, c.reason);
    EXPECT_EQ(request.error().http_response().status, 400);
    Result<std::vector<std::string>, GatewayError> response =
        connection_header_tokens(c.values, HeaderSide::Response);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, GatewayError::Kind::InvalidHttpResponse);
    EXPECT_EQ(response.error().reason, c.reason);
    EXPECT_EQ(response.error().http_response().status, 502);
  }
  std::string longest(65535, 'a');
  std::string too_long(65536, 'a');
  EXPECT_TRUE(
      connection_header_tokens(std::vector<std::string_view>{longest}, HeaderSide::Request));
  EXPECT_FALSE(
      connection_header_tokens(std::vector<std::string_view>{too_long}, HeaderSide::Request));
}

TEST(ConnectionHeaderTokensTest, EveryConnectionFieldInOrder) {
  http::fields headers;
  headers.insert(http::field::connection, "close");
  headers.insert(http::field::host, "example.com");
  headers.insert("connection", "X-Trace, keep-alive");
  Result<std::vector<std::string>, GatewayError> tokens =
      connection_header_tokens(headers, HeaderSide::Request);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<std::string>{"close", "x-trace", "keep-alive"}));
  EXPECT_EQ(connection_header_tokens(http::fields(), HeaderSide::Response)->size(), 0u);
}

// Activity, watchdog and the stream wrapper

class ActivityTest : public ::testing::Test {
 public:
  // Whether the watchdog completes within `horizon` while `script` runs;
  // gives the virtual instant it did.
  std::optional<Clock::time_point> watch(Clock::duration horizon,
                                         asio::awaitable<int> script = idle_script()) {
    auto [index, at] = runtime_.run_virtual(
        [](std::shared_ptr<ConnectionActivity> activity, Clock::duration horizon,
           asio::awaitable<int> script) -> asio::awaitable<std::pair<std::size_t, int64_t>> {
          std::vector<asio::awaitable<int64_t>> contenders;
          contenders.push_back(
              [](std::shared_ptr<ConnectionActivity> activity) -> asio::awaitable<int64_t> {
                co_await idle_watchdog(activity, {10, 0});
                co_return Clock::now().time_since_epoch().count();
              }(activity));
          contenders.push_back(
              [](Clock::duration horizon, asio::awaitable<int> script) -> asio::awaitable<int64_t> {
                co_await std::move(script);
                co_await sleep_for(horizon);
                co_return -1;
              }(horizon, std::move(script)));
          co_return co_await first_of(std::move(contenders));
        }(activity_, horizon, std::move(script)));
    if (index != 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }
  static asio::awaitable<int> idle_script() { co_return 0; }

  testing::VirtualTime time_;
  Runtime runtime_;
  std::shared_ptr<ConnectionActivity> activity_ = ConnectionActivity::make();
};

TEST_F(ActivityTest, WatchdogNeverExpiresBeforeRelaying) {
  activity_->touch();
  EXPECT_FALSE(watch(1h));
}

TEST_F(ActivityTest, WatchdogExpiresIdleTimeAfterTheLastActivity) {
  Clock::time_point start = Clock::now();
  activity_->mark_relaying();
  std::optional<Clock::time_point> at = watch(1h);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at - start, 10s);

  // Relaying is recorded once: a later mark moves nothing.
  Clock::time_point last = activity_->last_activity();
  Clock::advance(1s);
  activity_->mark_relaying();
  EXPECT_EQ(activity_->last_activity(), last);
}

TEST_F(ActivityTest, TrafficOnAnUpstreamStreamAloneKeepsTheConnection) {
  auto [near_end, far_end] = DuplexStream::make_pair(runtime_.context().get_executor());
  ActivityStream<DuplexStream> upstream(std::move(near_end), activity_);
  activity_->mark_relaying();
  Clock::time_point last_byte;
  auto script = [](ActivityStream<DuplexStream>& upstream, DuplexStream& far_end,
                   Clock::time_point& last_byte) -> asio::awaitable<int> {
    for (int i = 0; i < 12; ++i) {
      co_await sleep_for(9s);
      co_await send(far_end, "b");
      uint8_t byte = 0;
      EXPECT_TRUE(co_await read_exact(upstream, std::span(&byte, 1)));
      last_byte = Clock::now();
    }
    co_return 0;
  };
  std::optional<Clock::time_point> at = watch(1h, script(upstream, far_end, last_byte));
  ASSERT_TRUE(at);
  EXPECT_EQ(*at - last_byte, 10s);
}

TEST_F(ActivityTest, StreamRecordsOnlyReadsAndWritesThatMoveBytes) {
  auto [near_end, far_end] = DuplexStream::make_pair(runtime_.context().get_executor());
  ActivityStream<DuplexStream> stream(std::move(near_end), activity_);
  auto moved = [&](auto step) {
    Clock::time_point before = activity_->last_activity();
    Clock::advance(1s);
    runtime_.run(step());
    return activity_->last_activity() != before;
  };
  EXPECT_TRUE(moved([&]() -> asio::awaitable<void> {
    std::string one = "x";
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(one), kAsTuple);
    EXPECT_EQ(n, 1u);
  }));
  EXPECT_FALSE(moved([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await stream.async_write_some(asio::const_buffer(), kAsTuple);
    EXPECT_EQ(n, 0u);
  }));
  far_end.shutdown_write();
  EXPECT_FALSE(moved([&]() -> asio::awaitable<void> {
    char byte;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kAsTuple);
    EXPECT_EQ(ec, asio::error::eof);
  }));
}

// Per-connection records

TEST(TunnelTaskListTest, TasksLeftInTheListOrInATakenBatchAreAborted) {
  Runtime runtime;
  auto executor = runtime.context().get_executor();
  auto tunnel = [](bool& unwound) -> asio::awaitable<Result<void, GatewayError>> {
    struct Guard {
      bool& flag;
      ~Guard() { flag = true; }
    } guard{unwound};
    co_await sleep_for(1h);
    co_return Result<void, GatewayError>();
  };
  bool in_list = false, in_batch = false;
  {
    auto list = std::make_shared<TunnelTaskList>();
    list->push(spawn_task(executor, tunnel(in_batch)));
    runtime.poll();
    {
      TunnelTaskList::Batch batch = list->take();
      EXPECT_EQ(batch.size(), 1u);
      EXPECT_EQ(list->size(), 0u);
    }
    runtime.poll();
    EXPECT_TRUE(in_batch);
    list->push(spawn_task(executor, tunnel(in_list)));
    runtime.poll();
    EXPECT_FALSE(in_list);
  }
  runtime.poll();
  EXPECT_TRUE(in_list);
}

TEST(RequestCounterTest, LimitAndSaturation) {
  RequestCounter counter;
  uint64_t n = 0;
  for (int i = 0; i < 64; ++i) n = counter.next();
  EXPECT_EQ(n, 64u);
  EXPECT_FALSE(RequestCounter::over_limit(n, 64));
  n = counter.next();
  EXPECT_EQ(n, 65u);
  EXPECT_TRUE(RequestCounter::over_limit(n, 64));
  EXPECT_TRUE(RequestCounter::over_limit(1, 0));
  EXPECT_FALSE(RequestCounter::over_limit(UINT64_MAX, UINT64_MAX));
}

TEST(DriveClientConnectionTest, ErrorBecomesHttpConnection) {
  Runtime runtime;
  auto clean = []() -> asio::awaitable<Result<void, HttpLibraryError>> {
    co_return Result<void, HttpLibraryError>();
  };
  auto broken = []() -> asio::awaitable<Result<void, HttpLibraryError>> {
    co_return Err(HttpLibraryError{"connection reset"});
  };
  EXPECT_TRUE(runtime.run(drive_client_connection(clean())));
  Result<void, GatewayError> failed = runtime.run(drive_client_connection(broken()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "HTTP proxy connection failed: connection reset");
}

// Request heads: how the request loop reads them is tried through the
// gateway's service.

TEST(Http1ServerSettingsTest, FromTheLimits) {
  GatewayLimits limits;
  limits.handshake_timeout = {7, 0};
  Http1ServerSettings settings = Http1ServerSettings::for_limits(limits);
  EXPECT_EQ(settings.header_read_timeout, (policy::TimeoutDuration{7, 0}));
  EXPECT_EQ(settings.max_buf_size, 32768u);
  EXPECT_TRUE(settings.upgrades);
}

}  // namespace
}  // namespace quillmere::network_proxy
