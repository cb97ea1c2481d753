// What the HTTP road of one ingress connection shares between its pieces:
// the server settings and the bounded read of each request head, the
// connection's activity record with the stream wrapper that feeds it and
// the watchdog that ends a connection whose proxied traffic went idle, the
// list of tasks spawned for the connection, its request counter, the task
// that drives an upstream client connection, and the strict reading of the
// Connection header.
//
//   auto activity = ConnectionActivity::make();
//   ActivityStream<DuplexStream> stream(std::move(ingress), activity);
//   bound_request_head(buffer, parser, settings);
//   ... async_read_header on a step of the connection's deadline ...
//   Result<void, RequestHeadEnd> head = request_head_end(ec, n, step.finish(), settings);
//   ... race the connection against idle_watchdog(activity, limits.relay_idle_timeout) ...
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_names.h"
#include "base/result.h"
#include "network-proxy/async.h"
#include "network-proxy/connect.h"
#include "network-proxy/deadline.h"
#include "network-proxy/gateway.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {

// Connection header tokens

enum class HeaderSide : uint8_t { Request, Response };

// The names listed by every Connection field, in order, lower-cased, with
// duplicates. A value with a byte other than tab and 0x20 to 0x7E, or an
// empty or invalid name between its commas, refuses the whole block
// (InvalidHttpRequest or InvalidHttpResponse, by side).
Result<std::vector<std::string>, GatewayError> connection_header_tokens(
    const boost::beast::http::fields& headers, HeaderSide side);
// The same over the Connection values themselves.
Result<std::vector<std::string>, GatewayError> connection_header_tokens(
    std::span<const std::string_view> values, HeaderSide side);

// Forwarded header rules

// The hop-by-hop names, removed from every forwarded message in this order.
inline constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "connection", "keep-alive",         "proxy-connection",   "te", "trailer", "transfer-encoding",
    "upgrade",    "proxy-authenticate", "proxy-authorization"};

// Body framing of forwarded messages

// The transfer codings a message body carries below its chunked framing,
// as the sender wrote them ("gzip" for "gzip, chunked"; empty without any
// Transfer-Encoding, or with chunked alone): the gateway passes them on
// in front of its own chunked framing, the body relayed as it was coded.
// Nothing when the codings are refused: chunked applied other than once
// and last, parameters on chunked, or an element that is no coding. A
// request's final coding must be chunked, else its body's end is unknown
// ("chunked, gzip", "xchunked"): it is answered 400 and its connection
// closed (RFC 9112, 6.3). A response's may be another, its body then
// running to the close, and all its codings are below the gateway's
// framing.
std::optional<std::string> codings_below_chunked(const boost::beast::http::fields& headers,
                                                 HeaderSide side);

// The target of an ordinary proxy request: an absolute http URI with an
// authority, its port 80 when none is written.
Result<NetworkTarget, GatewayError> parse_absolute_http_target(std::string_view target);
// A CONNECT request may announce no body: no transfer-encoding at all, and
// a first content-length of exactly "0" if any.
Result<void, GatewayError> reject_connect_body(const boost::beast::http::fields& headers);
// Exactly one Host, of visible ASCII, naming the target's authority.
Result<void, GatewayError> check_host_header(const boost::beast::http::fields& headers,
                                             const NetworkTarget& target);
// Every value of the names the Connection header listed, then of the fixed
// hop-by-hop set.
void strip_hop_by_hop_headers(boost::beast::http::fields& headers, std::vector<std::string> names);
// Hop-by-hop headers removed and Host set from the target; nothing is
// changed when the Connection header is refused.
Result<void, GatewayError> prepare_forward_request_headers(boost::beast::http::fields& headers,
                                                           const NetworkTarget& target);
Result<void, GatewayError> prepare_forward_response_headers(boost::beast::http::fields& headers);
// The path and query of the target ("/" for none), without scheme,
// authority or fragment.
Result<std::string, GatewayError> to_origin_form(std::string_view target);

// Per-connection records

// The record of a connection's last traffic. Relaying starts with the first
// CONNECT tunnel or forwarded request; until then the watchdog never
// expires. Traffic only stores its instant: the watchdog reads it when its
// deadline comes and waits again from it, which ends the connection when a
// signal per read or write would, without waking anyone per byte.
class ConnectionActivity {
 public:
  static std::shared_ptr<ConnectionActivity> make() {
    return std::make_shared<ConnectionActivity>(Token{});
  }

  // Stores now as the last activity.
  void touch() { last_activity_.store(Clock::now().time_since_epoch().count(), kOrder); }
  // Starts relaying; only the first call records the instant and wakes the
  // watchdog.
  void mark_relaying();

  bool relaying() const { return relaying_.load(std::memory_order_acquire); }
  Clock::time_point last_activity() const {
    return Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_acquire)));
  }
  Notify& wakeup() { return wakeup_; }

  struct Token {};
  explicit ConnectionActivity(Token) { touch(); }

 private:
  static constexpr std::memory_order kOrder = std::memory_order_release;
  std::atomic<Clock::rep> last_activity_{0};
  std::atomic<bool> relaying_{false};
  Notify wakeup_;
};

// Completes once relaying has begun and no stream of the connection has
// moved a byte for `idle`; an idle time too large for the clock never
// passes. Never fails.
boost::asio::awaitable<void> idle_watchdog(std::shared_ptr<ConnectionActivity> activity,
                                           policy::TimeoutDuration idle);

namespace detail {
// An operation's handler that records activity when the operation moved a
// byte; everything else it has (executor, allocator, cancellation slot) is
// the handler's own, so the operation runs as if it held the handler
// itself: no composed operation and no work of its own per read or write.
template <class Handler>
struct ActivityRecorded {
  Handler handler;
  std::shared_ptr<ConnectionActivity> activity;

  void operator()(boost::system::error_code ec, std::size_t n) {
    if (!ec && n > 0) activity->touch();
    std::move(handler)(ec, n);
  }
};
}  // namespace detail

}  // namespace quillmere::network_proxy

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<
    Associator, quillmere::network_proxy::detail::ActivityRecorded<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const quillmere::network_proxy::detail::ActivityRecorded<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const quillmere::network_proxy::detail::ActivityRecorded<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace quillmere::network_proxy {

// A stream whose reads and writes that move at least one byte record
// activity. Flushes and shutdowns pass through and record nothing.
template <class Stream>
class ActivityStream {
 public:
  using executor_type = typename Stream::executor_type;

  ActivityStream(Stream stream, std::shared_ptr<ConnectionActivity> activity)
      : stream_(std::move(stream)), activity_(std::move(activity)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  Stream& inner() { return stream_; }
  const std::shared_ptr<ConnectionActivity>& activity() const { return activity_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return recorded<true>(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return recorded<false>(buffers, std::forward<Token>(token));
  }
  std::size_t try_read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    std::size_t n = network_proxy::try_read_some(stream_, buffer, ec);
    if (!ec && n > 0) activity_->touch();
    return n;
  }
  std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    std::size_t n = network_proxy::try_write_some(stream_, buffer, ec);
    if (!ec && n > 0) activity_->touch();
    return n;
  }
  // A wait for room moves no byte: it records nothing.
  template <class Token>
    requires WaitsForRoom<Stream>
  auto async_wait_writable(Token&& token) {
    return network_proxy::async_wait_writable(stream_, std::forward<Token>(token));
  }

 private:
  template <bool kRead, class Buffers, class Token>
  auto recorded(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          detail::ActivityRecorded<decltype(handler)> recording{std::move(handler), activity_};
          if constexpr (kRead)
            stream_.async_read_some(buffers, std::move(recording));
          else
            stream_.async_write_some(buffers, std::move(recording));
        },
        token, buffers);
  }

  Stream stream_;
  std::shared_ptr<ConnectionActivity> activity_;
};

template <class Stream>
boost::system::error_code shutdown_write(ActivityStream<Stream>& stream) {
  return shutdown_write(stream.inner());
}

// The tasks spawned for one HTTP connection: CONNECT tunnels and upstream
// client connections. Whatever is still in the list, or in a batch taken
// out of it, is aborted when the last holder lets go. Poisoning does not
// apply: nothing inside the lock can throw past it.
class TunnelTaskList {
 public:
  using Task = TaskHandle<Result<void, GatewayError>>;
  using Batch = AbortingHandles<Result<void, GatewayError>>;

  void push(Task task);
  // Everything in the list, leaving it empty.
  Batch take();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  Batch tasks_;
};

// The requests received on one connection, refused ones included.
class RequestCounter {
 public:
  // The count including this request; it stops at the largest value.
  uint64_t next();
  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  // Whether request number n is one too many.
  static bool over_limit(uint64_t n, uint64_t max_requests) { return n > max_requests; }

 private:
  std::atomic<uint64_t> count_{0};
};

// Awaits an upstream HTTP/1 client connection until it closes: a clean
// close is success, an error of the connection HttpConnection.
boost::asio::awaitable<Result<void, GatewayError>> drive_client_connection(
    boost::asio::awaitable<Result<void, HttpLibraryError>> connection);

// The HTTP/1 server of one ingress connection

struct Http1ServerSettings {
  // Replaces the server's usual 30 s.
  policy::TimeoutDuration header_read_timeout{30, 0};
  // How much of a request head is buffered; never below 8192.
  std::size_t max_buf_size = 8192;
  bool upgrades = true;  // an accepted CONNECT takes over the connection

  static Http1ServerSettings for_limits(const GatewayLimits& limits);
};

enum class RequestHeadEnd : uint8_t {
  Closed,     // the client's stream ended before a whole head: the connection ends quietly
  TimedOut,   // the head did not arrive within the header read timeout
  TooLarge,   // the head is larger than the buffer: answered 431, then closed
  Malformed,  // not an HTTP/1 request head: answered 400, then closed
  Io,         // the stream failed
};
QM_ENUM_NAMES(RequestHeadEnd, "Closed", "TimedOut", "TooLarge", "Malformed", "Io")
inline std::string_view name_of(RequestHeadEnd end) { return enum_text(end); }

// A connection's request loop reads each head in its own frame, on the
// connection's step deadline, between these two: at most max_buf_size bytes
// from the request line through the blank line, all within one header read
// timeout. Bytes after the head stay in the buffer for the body or the next
// request.
//
// The bounds of one request head's read: the parser's header limit and the
// buffer's size. Beast bounds the start line and the fields each by the
// header limit; the head as a whole is held to it by the bytes the parser
// took, which request_head_end judges.
template <class Body>
void bound_request_head(boost::beast::flat_buffer& buffer,
                        boost::beast::http::request_parser<Body>& parser,
                        const Http1ServerSettings& settings) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_buf_size, UINT32_MAX)));
  buffer.max_size(std::max(settings.max_buf_size, buffer.size()));
}
// How a head read ended (`timed_out`: its step's deadline passed first).
Result<void, RequestHeadEnd> request_head_end(const boost::system::error_code& ec, std::size_t n,
                                              bool timed_out, const Http1ServerSettings& settings);

}  // namespace quillmere::network_proxy
