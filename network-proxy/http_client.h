// HTTP/1 message bodies read from and written to the gateway's streams, and
// the upstream client of one forwarded exchange.
//
// The client is a request sender and a connection driver over an already
// connected stream. The driver runs as a task of its own: it writes the
// request head, sends the request body while it reads the response head
// and hands the head to the sender; a request without a body the sender
// writes and answers itself, as nothing needs sending beside the wait, and
// needs no driver run at all. The response body is read from the upstream
// stream by whoever takes it. The driver holds the connection until the
// response is complete, or until the sender or the response body goes away
// before that; without one, the connection ends when both are gone.
//
//   auto [sender, connection] = client_handshake(std::move(upstream), header_limit).value();
//   tasks.push(spawn_task(executor, drive_client_connection(connection.run())));
//   Result<ClientResponse, GatewayError> response = co_await sender.send(std::move(request), step);
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "network-proxy/async.h"
#include "network-proxy/body.h"
#include "network-proxy/deadline.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/http.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {

// How a body goes on the wire.
enum class Framing : uint8_t { None, Length, Chunked, UntilClose };

inline constexpr std::size_t kBodyChunk = 16384;

// The body of a message Beast is parsing, read frame by frame from the
// stream its head came from. `owner` keeps the stream, buffer and parser
// alive for as long as the body is read.
template <class Stream, bool kRequest>
class ParserBody final : public Body {
 public:
  using Parser = boost::beast::http::parser<kRequest, boost::beast::http::buffer_body>;

  ParserBody(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
             std::shared_ptr<void> owner = nullptr)
      : stream_(stream), buffer_(buffer), parser_(parser), owner_(std::move(owner)) {}

  boost::asio::awaitable<Result<std::optional<BodyFrame>, BodyError>> next_frame() override {
    namespace http = boost::beast::http;
    while (!parser_.is_done()) {
      std::string data;
      give_room(data);
      boost::system::error_code ec;
      // Bytes already buffered (read with the head, or after the last
      // frame) are parsed here: a read would hand them over through the
      // runtime's queue. A chunk line may need more than is buffered, so a
      // chunked body is always read.
      std::size_t parsed = parse_buffered(ec);
      if (parsed == 0 && !ec) {
        auto [read_error, n] = co_await http::async_read(stream_, buffer_, parser_, kAsTuple);
        (void)n;
        ec = read_error;
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Err(BodyError(HttpLibraryError{ec.message()}));
      data.resize(data.size() - parser_.get().body().size);
      if (!data.empty()) co_return BodyFrame::data_frame(std::move(data));
    }
    co_return std::nullopt;
  }
  // The end, or a frame of bytes already buffered, as next_frame gives them.
  std::optional<Result<std::optional<BodyFrame>, BodyError>> take_ready_frame() override {
    namespace http = boost::beast::http;
    while (!parser_.is_done()) {
      std::string data;
      give_room(data);
      boost::system::error_code ec;
      if (parse_buffered(ec) == 0 && !ec) return std::nullopt;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Err(BodyError(HttpLibraryError{ec.message()}));
      data.resize(data.size() - parser_.get().body().size);
      if (!data.empty()) return BodyFrame::data_frame(std::move(data));
    }
    return Result<std::optional<BodyFrame>, BodyError>(std::nullopt);
  }
  bool is_end_stream() const override { return parser_.is_done(); }
  SizeHint size_hint() const override {
    if (auto length = parser_.content_length_remaining()) return {*length, *length};
    return {};
  }
  // Bytes of a body of known length already read with the head are a frame
  // at once; a chunked body's buffered bytes may be a part of a chunk line.
  bool frame_ready() const override {
    return parser_.is_done() || (!parser_.chunked() && buffer_.size() > 0);
  }

 private:
  // Makes `data` the room the parser puts the next frame's bytes into, no
  // larger than what is announced: the frame is read straight into it.
  void give_room(std::string& data) {
    std::size_t room = kBodyChunk;
    if (auto remaining = parser_.content_length_remaining())
      room = static_cast<std::size_t>(std::clamp<uint64_t>(*remaining, 1, kBodyChunk));
    data.assign(room, '\0');
    parser_.get().body().data = data.data();
    parser_.get().body().size = data.size();
  }
  // Parses what is buffered of a body of known length; the bytes it took.
  std::size_t parse_buffered(boost::system::error_code& ec) {
    if (parser_.chunked() || buffer_.size() == 0) return 0;
    std::size_t parsed = parser_.put(buffer_.data(), ec);
    buffer_.consume(parsed);
    if (ec == boost::beast::http::error::need_more) ec = {};
    return parsed;
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::shared_ptr<void> owner_;
};

// A body's failure as the gateway reports it.
GatewayError body_error(BodyError error);

// Where the writing of a body stands: what is still to be written (first
// the head), and whether the body has given its end (whose chunked end is
// then in `out`).
struct BodyWriting {
  std::string out;
  bool ended = false;
};

namespace detail {
// What a frame of the body adds to the writing; a failure of the body ends
// it.
std::optional<Result<void, GatewayError>> take_frame(
    Result<std::optional<BodyFrame>, BodyError> frame, Framing framing, BodyWriting& writing);
}  // namespace detail

// Goes as far as it can without waiting: takes the frames the body has at
// once and writes what the stream takes at once. The result when the body
// is all written; nothing when a frame or the stream must be awaited, with
// `writing` where it stopped, for write_body_rest to go on from.
template <class Stream>
std::optional<Result<void, GatewayError>> write_body_at_once(Stream& stream, Body& body,
                                                             Framing framing,
                                                             BodyWriting& writing) {
  for (;;) {
    // A frame the body holds already goes out with what waits, so that a
    // small message reaches its peer in a single write; what waits otherwise
    // (a head) goes out alone first.
    if (!writing.ended && (writing.out.empty() || body.frame_ready())) {
      std::optional<Result<std::optional<BodyFrame>, BodyError>> ready = body.take_ready_frame();
      if (ready) {
        if (auto failed = detail::take_frame(std::move(*ready), framing, writing)) return failed;
      } else if (writing.out.empty()) {
        return std::nullopt;
      }
    }
    if (!writing.out.empty()) {
      std::size_t done = 0;
      Result<bool, IoError> now = write_at_once(stream, byte_span(writing.out), done);
      if (!now) return Err(GatewayError::io(std::move(now).error()));
      writing.out.erase(0, done);
      if (!*now) return std::nullopt;
    }
    if (writing.ended) return Result<void, GatewayError>();
  }
}

// Goes on from where write_body_at_once stopped, when it gave nothing:
// awaits room for what it left, or the frame it found not ready, then
// writes on as write_body does. What it left waits for room as write_rest
// writes it.
template <class Stream>
boost::asio::awaitable<Result<void, GatewayError>> write_body_rest(Stream& stream, Body& body,
                                                                   Framing framing,
                                                                   BodyWriting writing) {
  for (;;) {
    if (!writing.out.empty()) {
      Result<void, IoError> written = co_await write_rest(stream, byte_span(writing.out), 0);
      writing.out.clear();
      if (!written) co_return Err(GatewayError::io(std::move(written).error()));
    } else {
      Result<std::optional<BodyFrame>, BodyError> frame = co_await body.next_frame();
      if (auto failed = detail::take_frame(std::move(frame), framing, writing))
        co_return std::move(*failed);
    }
    if (std::optional<Result<void, GatewayError>> done =
            write_body_at_once(stream, body, framing, writing))
      co_return std::move(*done);
  }
}

// Writes `head` (if any), then the body's frames as they come, in the
// framing chosen for it: what needs no wait as write_body_at_once writes
// it, the rest as write_body_rest does. A head waits for nothing: it goes
// out alone unless the body already holds its first frame, which then goes
// out in the same write.
template <class Stream>
boost::asio::awaitable<Result<void, GatewayError>> write_body(Stream& stream, Body& body,
                                                              Framing framing,
                                                              std::string head = {}) {
  BodyWriting writing{std::move(head)};
  if (std::optional<Result<void, GatewayError>> done =
          write_body_at_once(stream, body, framing, writing))
    co_return std::move(*done);
  co_return co_await write_body_rest(stream, body, framing, std::move(writing));
}

using UpstreamStream = ActivityStream<boost::asio::ip::tcp::socket>;

// Takes an interim answer (1xx other than 101) on to the client, before
// the final answer is awaited further; its failure ends the exchange.
using InterimSink = std::function<boost::asio::awaitable<Result<void, GatewayError>>(
    boost::beast::http::response_header<> head)>;

// A request as it goes to the origin: the whole head, then the body in its
// framing (none without a body).
struct OutgoingRequest {
  std::string head;
  BoxedBody body;
  Framing framing = Framing::None;
  bool head_request = false;  // the response to HEAD has no body whatever it announces
  InterimSink interim;        // none: interim answers are read past
};

// The final response head (101 is final) and what its body's framing was
// on the upstream side.
struct ResponseHead {
  boost::beast::http::response_header<> header;
  bool chunked = false;
  std::optional<uint64_t> content_length;
};

struct ClientResponse {
  ResponseHead head;
  // Ends when the response is complete; dropping it before then ends the
  // upstream connection.
  BoxedBody body;
};

namespace detail {
struct ClientShared;
}

// The sending side: one request per connection. Dropping it before the
// response head has arrived ends the exchange.
class SendRequest {
 public:
  explicit SendRequest(std::shared_ptr<detail::ClientShared> shared) : shared_(std::move(shared)) {}
  SendRequest(SendRequest&&) noexcept = default;
  SendRequest& operator=(SendRequest&&) noexcept = default;
  ~SendRequest();

  // The response head, or HttpConnection when the exchange failed first.
  // Writing the request (when the sender writes it) and awaiting the head
  // are under the step's deadline. Interim answers go to the request's
  // sink from here, in the order they came, whoever read them.
  boost::asio::awaitable<Result<ClientResponse, GatewayError>> send(OutgoingRequest request,
                                                                    StepDeadline::Step& step);

 private:
  std::shared_ptr<detail::ClientShared> shared_;
};

// The driving side, to be run as a task until the connection ends.
class ClientConnection {
 public:
  explicit ClientConnection(std::shared_ptr<detail::ClientShared> shared)
      : shared_(std::move(shared)) {}

  // A failure of the exchange goes to whoever waits for the response (the
  // sender before the head, the body's reader after it), and the
  // connection then ends as cleanly as when the response is complete or
  // the exchange was abandoned.
  static boost::asio::awaitable<Result<void, HttpLibraryError>> run(ClientConnection connection);

 private:
  std::shared_ptr<detail::ClientShared> shared_;
};

// The client over an already connected stream; `header_limit` bounds the
// response head. HTTP/1 exchanges nothing before the first request, so the
// handshake is done at once, with no coroutine.
Result<std::pair<SendRequest, ClientConnection>, GatewayError> client_handshake(
    UpstreamStream stream, uint32_t header_limit);

}  // namespace quillmere::network_proxy
