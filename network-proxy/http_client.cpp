#include "network-proxy/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace quillmere::network_proxy {
namespace asio = boost::asio;
namespace http = boost::beast::http;

GatewayError body_error(BodyError error) {
  if (auto* gateway = std::get_if<GatewayError>(&error)) return std::move(*gateway);
  return GatewayError::http_connection(std::get<HttpLibraryError>(std::move(error)));
}

namespace detail {

std::optional<Result<void, GatewayError>> take_frame(
    Result<std::optional<BodyFrame>, BodyError> frame, Framing framing, BodyWriting& writing) {
  if (!frame) return Err(body_error(std::move(frame).error()));
  std::string& out = writing.out;
  if (!*frame) {
    // The chunked end, if any; with nothing left, nothing is written.
    if (framing == Framing::Chunked) out.append("0\r\n\r\n");
    writing.ended = true;
    return std::nullopt;
  }
  if ((*frame)->kind != BodyFrame::Kind::Data || (*frame)->data.empty()) return std::nullopt;
  const std::string& data = (*frame)->data;
  if (framing == Framing::Chunked) {
    char size[24];
    int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.reserve(out.size() + static_cast<std::size_t>(length) + data.size() + 2);
    out.append(size, static_cast<std::size_t>(length));
    out.append(data);
    out.append("\r\n");
  } else {
    out.append(data);
  }
  return std::nullopt;
}

// What the sender, the driver and the response body reader of one
// exchange share; all of them run on the runtime's one thread. The reader
// takes the response body straight from the upstream stream; the driver
// waits until it has.
struct ClientShared {
  ClientShared(UpstreamStream upstream, uint32_t limit)
      : stream(std::move(upstream)), header_limit(limit) {}

  UpstreamStream stream;
  const uint32_t header_limit;

  std::optional<OutgoingRequest> request;
  Notify request_ready;

  bool abandoned = false;

  // Interim answers the driver read, for the sender to pass on; kept only
  // when the request has somewhere to send them.
  bool passes_interim = false;
  std::deque<http::response_header<>> interim;

  std::optional<Result<ResponseHead, GatewayError>> head;
  bool head_delivered = false;
  bool head_taken = false;
  Notify head_ready;

  boost::beast::flat_buffer buffer;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  bool body_done = false;
  Notify body_finished;

  bool driver_done = false;
  // The sender wrote a request without a body and reads the response head
  // itself: the driver only holds the connection until the body is through.
  bool sender_drives = false;

  void close_stream() {
    boost::system::error_code ignored;
    stream.inner().close(ignored);
  }
  // Closing the stream ends whatever the driver or the reader waits for
  // there.
  void abandon_exchange() {
    if (abandoned) return;
    abandoned = true;
    close_stream();
    request_ready.notify_one();
    body_finished.notify_one();
  }
  void deliver_head(Result<ResponseHead, GatewayError> result) {
    if (head_delivered) return;
    head_delivered = true;
    head.emplace(std::move(result));
    head_ready.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::ClientShared;
using VoidResult = Result<void, GatewayError>;
using LibraryResult = Result<void, HttpLibraryError>;

class ResponseBodyReceiver final : public Body {
 public:
  explicit ResponseBodyReceiver(std::shared_ptr<ClientShared> shared)
      : shared_(std::move(shared)), body_(shared_->stream, shared_->buffer, *shared_->parser) {}
  ~ResponseBodyReceiver() override {
    if (!finished_) shared_->abandon_exchange();
  }

  asio::awaitable<Result<std::optional<BodyFrame>, BodyError>> next_frame() override {
    if (std::optional<Result<std::optional<BodyFrame>, BodyError>> now = settled())
      co_return std::move(*now);
    co_return taken(co_await body_.next_frame());
  }
  std::optional<Result<std::optional<BodyFrame>, BodyError>> take_ready_frame() override {
    if (std::optional<Result<std::optional<BodyFrame>, BodyError>> now = settled()) return now;
    std::optional<Result<std::optional<BodyFrame>, BodyError>> frame = body_.take_ready_frame();
    if (!frame) return std::nullopt;
    return taken(std::move(*frame));
  }
  bool is_end_stream() const override { return finished_ || body_.is_end_stream(); }
  SizeHint size_hint() const override { return body_.size_hint(); }
  bool frame_ready() const override {
    return finished_ || shared_->driver_done || body_.frame_ready();
  }

 private:
  // The answer that needs no read: the end, or the driver's.
  std::optional<Result<std::optional<BodyFrame>, BodyError>> settled() const {
    if (finished_) return Result<std::optional<BodyFrame>, BodyError>(std::nullopt);
    if (shared_->driver_done)
      return Err(BodyError(HttpLibraryError{"upstream connection ended inside the body"}));
    return std::nullopt;
  }
  // The body's end or failure lets the driver go.
  Result<std::optional<BodyFrame>, BodyError> taken(
      Result<std::optional<BodyFrame>, BodyError> frame) {
    if (!frame || !*frame) {
      finished_ = true;
      shared_->body_done = true;
      shared_->body_finished.notify_one();
    }
    return frame;
  }

  std::shared_ptr<ClientShared> shared_;
  ParserBody<UpstreamStream, false> body_;
  bool finished_ = false;
};

// Whatever way the driver ends, the upstream connection closes and the
// sender and the reader stop waiting.
struct DriverDone {
  std::shared_ptr<ClientShared> shared;
  ~DriverDone() {
    shared->close_stream();
    shared->driver_done = true;
    shared->head_ready.notify_one();
  }
};

// The end of the request body lets the response go on; a failure of the
// request body, and the end of the response, stop the other side.
struct ExchangeEnd {
  asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                       const VoidResult& sent) const {
    return failure || !sent ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&, const LibraryResult&) const {
    return asio::cancellation_type::all;
  }
};

asio::awaitable<VoidResult> send_body(UpstreamStream& stream, OutgoingRequest& request) {
  if (!request.body) co_return VoidResult();
  co_return co_await write_body(stream, *request.body, request.framing);
}

bool is_final_status(unsigned status) { return status < 100 || status >= 200 || status == 101; }

// A fresh parser for the next response head.
void prepare_head_parser(bool head_request, ClientShared& shared) {
  shared.parser = std::make_unique<http::response_parser<http::buffer_body>>();
  shared.parser->header_limit(shared.header_limit);
  shared.parser->body_limit(boost::none);
  if (head_request) shared.parser->skip(true);
}

// Whether the head read is the final one, not an interim answer (100
// Continue, 103 Early Hints).
Result<bool, GatewayError> read_head_is_final(const boost::system::error_code& ec,
                                              ClientShared& shared) {
  if (ec) return Err(GatewayError::http_connection(HttpLibraryError{ec.message()}));
  return is_final_status(shared.parser->get().result_int());
}

ResponseHead final_head(ClientShared& shared) {
  auto& parser = *shared.parser;
  std::optional<uint64_t> length;
  if (auto announced = parser.content_length()) length = *announced;
  // The body is framed by the parser's own state: the fields can go.
  return ResponseHead{std::move(parser.get().base()), parser.chunked(), length};
}

// The final response head; interim answers before it are queued for the
// sender.
asio::awaitable<Result<ResponseHead, GatewayError>> read_final_head(bool head_request,
                                                                    ClientShared& shared) {
  for (;;) {
    prepare_head_parser(head_request, shared);
    auto [ec, n] =
        co_await http::async_read_header(shared.stream, shared.buffer, *shared.parser, kAsTuple);
    Result<bool, GatewayError> is_final = read_head_is_final(ec, shared);
    if (!is_final) co_return Err(std::move(is_final).error());
    if (*is_final) co_return final_head(shared);
    if (shared.passes_interim) {
      shared.interim.push_back(shared.parser->get().base());
      shared.head_ready.notify_one();
    }
  }
}

// Holds the connection until the response body is through or the exchange
// is abandoned.
asio::awaitable<void> await_body_end(ClientShared& shared) {
  while (!shared.body_done && !shared.abandoned) {
    auto [ec] = co_await shared.body_finished.async_wait(kAsTuple);
    if (ec) break;
  }
}

asio::awaitable<LibraryResult> read_response(bool head_request,
                                             std::shared_ptr<ClientShared> shared) {
  Result<ResponseHead, GatewayError> head = co_await read_final_head(head_request, *shared);
  const bool failed = !head;
  shared->deliver_head(std::move(head));
  if (!failed) co_await await_body_end(*shared);
  co_return LibraryResult();
}

// The driver's part of the exchange, as the connection's task runs it.
asio::awaitable<LibraryResult> exchange(std::shared_ptr<ClientShared> shared) {
  DriverDone done{shared};
  if (shared->abandoned) co_return LibraryResult();
  UpstreamStream& stream = shared->stream;
  while (!shared->request && !shared->sender_drives) {
    if (shared->abandoned) co_return LibraryResult();
    co_await shared->request_ready.async_wait(asio::use_awaitable);
  }
  if (shared->sender_drives) {
    co_await await_body_end(*shared);
    co_return LibraryResult();
  }
  OutgoingRequest request = std::move(*shared->request);
  shared->request.reset();
  if (auto written = co_await write_all(stream, byte_span(request.head)); !written) {
    shared->deliver_head(
        Err(GatewayError::http_connection(HttpLibraryError{written.error().display()})));
    co_return LibraryResult();
  }
  // Without a body there is nothing to send beside the wait.
  if (!request.body) co_return co_await read_response(request.head_request, shared);
  auto executor = co_await asio::this_coro::executor;
  auto [order, send_failure, sent, read_failure, read] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, send_body(stream, request), asio::deferred),
          asio::co_spawn(executor, read_response(request.head_request, shared), asio::deferred))
          .async_wait(ExchangeEnd{}, asio::use_awaitable);
  (void)order;
  (void)read;
  // A failure reaches whoever waits for the response: the sender before
  // the head, the body's reader after it; the connection then ends
  // quietly. Once the response is through, nothing is left to fail.
  if (!read_failure) co_return LibraryResult();
  HttpLibraryError error{!send_failure && !sent ? sent.error().display() : "request body failed"};
  // After the head, the reader learns of it as the stream closes.
  shared->deliver_head(Err(GatewayError::http_connection(std::move(error))));
  co_return LibraryResult();
}

}  // namespace

SendRequest::~SendRequest() {
  if (shared_ && !shared_->head_taken) shared_->abandon_exchange();
}

asio::awaitable<Result<ClientResponse, GatewayError>> SendRequest::send(OutgoingRequest request,
                                                                        StepDeadline::Step& step) {
  std::shared_ptr<ClientShared> shared = shared_;
  if (!request.body && !shared->driver_done && !shared->abandoned) {
    // Nothing to send beside the wait for the answer: the head goes out and
    // the answer's head is read here, with no hand-over to the driver and
    // back on the way. The driver, woken after the head is out, runs while
    // the answer is awaited and holds the connection until its body is
    // through, as it does after a request with a body.
    shared->sender_drives = true;
    // A head the socket takes at once costs no coroutine of write_rest's.
    std::size_t done = 0;
    Result<bool, IoError> now = write_at_once(shared->stream, byte_span(request.head), done);
    Result<void, IoError> written;
    if (!now)
      written = Err(std::move(now).error());
    else if (!*now)
      written = co_await write_rest(shared->stream, byte_span(request.head), done, step.binder());
    shared->request_ready.notify_one();
    if (!written)
      co_return Err(GatewayError::http_connection(HttpLibraryError{written.error().display()}));
    // read_final_head's loop in this frame, with no coroutine of its own.
    for (;;) {
      prepare_head_parser(request.head_request, *shared);
      auto [ec, n] = co_await http::async_read_header(shared->stream, shared->buffer,
                                                      *shared->parser, step.bind(kAsTuple));
      Result<bool, GatewayError> is_final = read_head_is_final(ec, *shared);
      if (!is_final) co_return Err(std::move(is_final).error());
      if (*is_final) break;
      if (request.interim) {
        if (auto passed = co_await request.interim(shared->parser->get().base()); !passed)
          co_return Err(std::move(passed).error());
      }
    }
    shared->head_taken = true;
    co_return ClientResponse{final_head(*shared), std::make_unique<ResponseBodyReceiver>(shared)};
  }
  InterimSink interim = request.interim;
  shared->passes_interim = static_cast<bool>(interim);
  shared->request.emplace(std::move(request));
  shared->request_ready.notify_one();
  // The interim answers the driver queued go out before the final one is
  // taken, in their order.
  for (;;) {
    if (!shared->interim.empty()) {
      http::response_header<> head = std::move(shared->interim.front());
      shared->interim.pop_front();
      if (auto passed = co_await interim(std::move(head)); !passed)
        co_return Err(std::move(passed).error());
      continue;
    }
    if (shared->head) break;
    if (shared->driver_done)
      co_return Err(GatewayError::http_connection(
          HttpLibraryError{"upstream connection ended before its response"}));
    auto [ec] = co_await shared->head_ready.async_wait(step.bind(kAsTuple));
    if (ec) co_return Err(GatewayError::http_connection(HttpLibraryError{ec.message()}));
  }
  Result<ResponseHead, GatewayError> head = std::move(*shared->head);
  shared->head.reset();
  shared->head_taken = true;
  if (!head) co_return Err(std::move(head).error());
  co_return ClientResponse{std::move(head).value(), std::make_unique<ResponseBodyReceiver>(shared)};
}

asio::awaitable<LibraryResult> ClientConnection::run(ClientConnection connection) {
  return exchange(std::move(connection.shared_));
}

Result<std::pair<SendRequest, ClientConnection>, GatewayError> client_handshake(
    UpstreamStream stream, uint32_t header_limit) {
  if (!stream.inner().is_open())
    return Err(GatewayError::http_connection(HttpLibraryError{"upstream connection is not open"}));
  auto shared = std::make_shared<ClientShared>(std::move(stream), header_limit);
  return std::pair<SendRequest, ClientConnection>(SendRequest(shared), ClientConnection(shared));
}

}  // namespace quillmere::network_proxy
