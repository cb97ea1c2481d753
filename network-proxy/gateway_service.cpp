#include "network-proxy/gateway_service.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <vector>

#include "network-proxy/authentication.h"
#include "network-proxy/body.h"
#include "network-proxy/buffered_reader.h"
#include "network-proxy/connect.h"
#include "network-proxy/deadline.h"
#include "network-proxy/http.h"
#include "network-proxy/http_client.h"
#include "network-proxy/relay.h"
#include "network-proxy/socks5.h"
#include "network-proxy/stream_io.h"

namespace quillmere::network_proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using IngressReader = BufferedReader<GatewayStream>;
using HttpReader = BufferedReader<ActivityStream<GatewayStream>>;
using Upstream = ActivityStream<tcp::socket>;
using VoidResult = Result<void, GatewayError>;

void append_fields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
}

// The per-connection state of the HTTP road.
struct HttpConnection {
  std::shared_ptr<const Gateway> gateway;
  std::optional<HttpReader> reader;  // moved into a tunnel once upgraded
  std::shared_ptr<ConnectionActivity> activity;
  std::shared_ptr<TunnelTaskList> tunnels;
  RequestCounter requests;
  Http1ServerSettings settings;
  // The deadlines of the connection's request steps, one after another.
  std::optional<StepDeadline> deadline;
};

using RequestParser = http::request_parser<http::buffer_body>;

// The origin's answer to a forwarded request, head read and rules applied;
// its body comes from the exchange's client connection task.
struct Forwarded {
  ResponseHead head;
  RelayLimitedBody body;
  std::string codings;  // the origin's transfer codings below chunked
};

// Completing the upgrade is writing the 200, which carries no header at
// all; the bytes after the request head are the tunnel's.
asio::awaitable<VoidResult> connect_tunnel_task(Upstream upstream, policy::TimeoutDuration idle,
                                                HttpReader client, uint64_t byte_limit) {
  if (auto written = co_await write_all(client, byte_span("HTTP/1.1 200 OK\r\n\r\n")); !written) {
    upstream.inner().close();
    co_return Err(GatewayError::http_upgrade(HttpLibraryError{written.error().display()}));
  }
  RelayResult relayed =
      co_await relay_bidirectional(std::move(client), std::move(upstream), byte_limit, idle);
  if (!relayed) co_return Err(std::move(relayed).error());
  if (*relayed == RelayEnd::IdleTimedOut) co_return Err(GatewayError::relay_timed_out());
  co_return VoidResult();
}

// Policy, resolution and connect of a CONNECT target; the tunnel itself
// starts once the 200 is written.
asio::awaitable<Result<tcp::socket, GatewayError>> serve_connect(HttpConnection& connection,
                                                                 const RequestParser& parser) {
  const auto& request = parser.get();
  if (auto done = reject_connect_body(request); !done) co_return Err(std::move(done).error());
  std::string_view authority = request.target();
  if (authority.empty())
    co_return Err(GatewayError::invalid_http_request("CONNECT requires authority-form target"));
  Result<NetworkTarget, GatewayError> target = parse_authority(authority, false, 0);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await connect_target(*connection.gateway, *target, *connection.deadline);
}

// Equal lengths a sender repeated ("5, 5", or two lines) go on as one,
// named as the gateway names its own framing fields; a single plain one
// stays where it was.
void one_content_length(http::fields& fields, uint64_t length) {
  const std::string value = std::to_string(length);
  if (fields.count(http::field::content_length) == 1 &&
      fields.find(http::field::content_length)->value() == value)
    return;
  fields.set(std::string_view("content-length"), value);
}

// The Transfer-Encoding line of a body the gateway frames as chunked: the
// sender's own codings below it first, as they came, since the body is
// relayed as it was coded.
std::string chunked_framing(std::string_view codings) {
  std::string line = "transfer-encoding: ";
  if (!codings.empty()) {
    line += codings;
    line += ", ";
  }
  line += "chunked\r\n";
  return line;
}

std::string request_head(const http::request<http::buffer_body>& request,
                         std::string_view origin_target, Framing framing,
                         std::string_view codings) {
  std::string head(request.method_string());
  head += ' ';
  head += origin_target;
  head += " HTTP/1.1\r\n";
  append_fields(head, request);
  if (framing == Framing::Chunked) head += chunked_framing(codings);
  head += "\r\n";
  return head;
}

// A response's status line and its fields, without the blank line.
std::string response_head_start(const http::response_header<>& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.result_int()) + " ";
  head += response.reason();
  head += "\r\n";
  append_fields(head, response);
  return head;
}

// An interim answer of the origin, under the same header rules as its
// final one; the client's connection carries nothing else meanwhile.
asio::awaitable<VoidResult> write_interim(std::shared_ptr<HttpConnection> connection,
                                          http::response_header<> interim) {
  if (auto prepared = prepare_forward_response_headers(interim); !prepared)
    co_return Err(std::move(prepared).error());
  std::string head = response_head_start(interim) + "\r\n";
  if (auto written = co_await write_all(*connection->reader, byte_span(head)); !written)
    co_return Err(GatewayError::io(std::move(written).error()));
  co_return VoidResult();
}

asio::awaitable<Result<Forwarded, GatewayError>> forward_request(
    std::shared_ptr<HttpConnection> connection, std::shared_ptr<RequestParser> parser) {
  const GatewayLimits& limits = connection->gateway->limits;
  auto& request = parser->get();
  Result<NetworkTarget, GatewayError> parsed = parse_absolute_http_target(request.target());
  if (!parsed) co_return Err(std::move(parsed).error());
  NetworkTarget target = std::move(parsed).value();
  if (auto done = check_host_header(request, target); !done) co_return Err(std::move(done).error());

  Result<tcp::socket, GatewayError> socket =
      co_await connect_target(*connection->gateway, target, *connection->deadline);
  if (!socket) co_return Err(std::move(socket).error());
  auto budget = std::make_shared<RelayBudget>(limits.relay_byte_limit);

  // The framing is read before the rules remove transfer-encoding; the
  // request loop has refused codings that leave it unknown.
  OutgoingRequest outgoing;
  outgoing.framing = parser->chunked()                          ? Framing::Chunked
                     : parser->content_length().value_or(0) > 0 ? Framing::Length
                                                                : Framing::None;
  const std::string codings = codings_below_chunked(request, HeaderSide::Request).value_or("");
  if (auto done = prepare_forward_request_headers(request, target); !done)
    co_return Err(std::move(done).error());
  if (auto length = parser->content_length()) one_content_length(request, *length);
  Result<std::string, GatewayError> origin = to_origin_form(request.target());
  if (!origin) co_return Err(std::move(origin).error());
  outgoing.head = request_head(request, *origin, outgoing.framing, codings);
  outgoing.head_request = request.method() == http::verb::head;
  // An HTTP/1.0 client is sent no interim answer (RFC 9110, 15.2).
  if (request.version() >= 11) {
    outgoing.interim = [connection](http::response_header<> head) {
      return write_interim(connection, std::move(head));
    };
  }
  if (outgoing.framing != Framing::None) {
    // The body is read from the client while the origin's answer is
    // awaited; the connection and the parser stay alive as long as it is.
    HttpReader& reader = *connection->reader;
    outgoing.body = std::make_unique<RelayLimitedBody>(
        std::make_unique<ParserBody<ActivityStream<GatewayStream>, true>>(
            reader.inner(), reader.buffer(), *parser,
            std::make_shared<
                std::pair<std::shared_ptr<HttpConnection>, std::shared_ptr<RequestParser>>>(
                connection, parser)),
        limits.relay_idle_timeout, budget);
  }

  const auto header_limit = static_cast<uint32_t>(
      std::clamp<uint64_t>(limits.http_header_bytes, config::kMinHttpHeaderBytes, UINT32_MAX));
  // The HTTP/1 handshake over a connected stream exchanges nothing and is
  // done without being suspended, so its handshake_timeout can never pass
  // first: a race against a timer would only cost a spawned task and a
  // timer armed and cancelled on every request.
  Result<std::pair<SendRequest, ClientConnection>, GatewayError> handshake =
      client_handshake(Upstream(std::move(socket).value(), connection->activity), header_limit);
  if (!handshake) co_return Err(std::move(handshake).error());
  auto [sender, client] = std::move(handshake).value();
  // A request without a body the sender writes and answers itself, and the
  // response body's reader holds the connection until the body is through:
  // a driver would only wait for that and could not fail, so none is
  // spawned (a task, its frames and its place in the list per request).
  if (outgoing.body) {
    auto executor = co_await asio::this_coro::executor;
    connection->tunnels->push(
        spawn_task(executor, drive_client_connection(ClientConnection::run(std::move(client)))));
  }
  connection->activity->mark_relaying();

  // An answer whole by the deadline is kept.
  StepDeadline::Step step =
      connection->deadline->start(deadline_after(Clock::now(), limits.response_header_timeout),
                                  co_await asio::this_coro::cancellation_state);
  Result<ClientResponse, GatewayError> response = co_await sender.send(std::move(outgoing), step);
  if (step.finish() && !response)
    co_return Err(GatewayError::response_header_timed_out(target.host, target.port));
  if (!response) co_return Err(std::move(response).error());
  ClientResponse& answer = *response;
  // Read before the rules remove transfer-encoding.
  // A length beside codings leaves the body's end in doubt (RFC 9112, 6.3).
  std::optional<std::string> answer_codings =
      codings_below_chunked(answer.head.header, HeaderSide::Response);
  if (!answer_codings ||
      (answer.head.content_length && answer.head.header.count(http::field::transfer_encoding) > 0))
    co_return Err(GatewayError::invalid_http_response("unsupported transfer codings"));
  if (auto prepared = prepare_forward_response_headers(answer.head.header); !prepared)
    co_return Err(std::move(prepared).error());
  // The sender goes with this frame: the upstream connection ends once the
  // response body is through.
  co_return Forwarded{std::move(answer.head),
                      RelayLimitedBody(std::move(answer.body), limits.relay_idle_timeout, budget),
                      std::move(*answer_codings)};
}

bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes the origin's response to the client; whether the connection can
// carry another request afterwards. `keep_alive` is the client's wish, read
// before the rules removed its Connection header.
asio::awaitable<Result<bool, GatewayError>> write_forwarded(HttpConnection& connection,
                                                            const RequestParser& request_parser,
                                                            Forwarded& forwarded, bool keep_alive) {
  const auto& request = request_parser.get();
  auto& response = forwarded.head.header;
  if (forwarded.head.content_length) one_content_length(response, *forwarded.head.content_length);
  Framing framing = Framing::None;
  if (request.method() != http::verb::head && !status_has_no_body(response.result_int())) {
    if (!forwarded.head.chunked && forwarded.head.content_length)
      framing = Framing::Length;
    else if (request.version() >= 11)
      framing = Framing::Chunked;
    else
      framing = Framing::UntilClose;
  }
  if (framing == Framing::UntilClose) keep_alive = false;

  std::string head = response_head_start(response);
  if (framing == Framing::Chunked) head += chunked_framing(forwarded.codings);
  if (!keep_alive && request.version() >= 11) head += "connection: close\r\n";
  head += "\r\n";
  // A body the origin sent whole with its head, written at once, needs no
  // coroutine of write_body_rest's.
  BodyWriting writing{std::move(head)};
  std::optional<VoidResult> sent =
      write_body_at_once(*connection.reader, forwarded.body, framing, writing);
  if (!sent)
    sent.emplace(
        co_await write_body_rest(*connection.reader, forwarded.body, framing, std::move(writing)));
  if (!*sent) co_return Err(std::move(*sent).error());
  co_return keep_alive;
}

asio::awaitable<VoidResult> write_text(HttpReader& reader, uint16_t status, std::string_view body,
                                       bool close) {
  std::string response = text_response(status, body, close);
  if (auto written = co_await write_all(reader, byte_span(response)); !written)
    co_return Err(GatewayError::io(std::move(written).error()));
  co_return VoidResult();
}

GatewayError head_failure(RequestHeadEnd end) {
  return GatewayError::http_connection(HttpLibraryError{std::string(name_of(end))});
}

// The request loop of one HTTP/1 connection, until the client ends it, a
// request ends it or a CONNECT hands it to its tunnel.
asio::awaitable<VoidResult> serve_requests(std::shared_ptr<HttpConnection> connection) {
  const GatewayLimits& limits = connection->gateway->limits;
  for (;;) {
    HttpReader& reader = *connection->reader;
    // Once the connection has relayed, the wait for its next request is
    // the idle watchdog's to bound (relay_idle_timeout), and the header
    // read timeout starts with the next head's first byte. Before that,
    // the header read timeout covers the wait too, as nothing else does.
    if (reader.buffer().size() == 0 && connection->activity->relaying()) {
      Result<std::size_t, boost::system::error_code> next = co_await reader.fill();
      if (!next) co_return Err(head_failure(RequestHeadEnd::Io));
      if (*next == 0) co_return VoidResult();
    }
    // Shared with the exchange's client task, which may read the body.
    auto shared_parser = std::make_shared<RequestParser>();
    RequestParser& parser = *shared_parser;
    parser.body_limit(boost::none);
    // The head is read in this frame, with no coroutine of its own per
    // request, on the connection's deadline, whose timer serves every step.
    const Http1ServerSettings& settings = connection->settings;
    bound_request_head(reader.buffer(), parser, settings);
    StepDeadline::Step step =
        connection->deadline->start(deadline_after(Clock::now(), settings.header_read_timeout),
                                    co_await asio::this_coro::cancellation_state);
    auto [read_error, read] = co_await http::async_read_header(reader.inner(), reader.buffer(),
                                                               parser, step.bind(kAsTuple));
    Result<void, RequestHeadEnd> head = request_head_end(read_error, read, step.finish(), settings);
    if (!head) {
      switch (head.error()) {
        case RequestHeadEnd::Closed:
          co_return VoidResult();
        case RequestHeadEnd::TooLarge:
          (void)co_await write_text(reader, 431, "", true);
          break;
        case RequestHeadEnd::Malformed:
          (void)co_await write_text(reader, 400, "", true);
          break;
        case RequestHeadEnd::TimedOut:
        case RequestHeadEnd::Io:
          break;
      }
      co_return Err(head_failure(head.error()));
    }

    // A body whose end the codings leave unknown cannot be told from the
    // next request: 400, and the connection ends (RFC 9112, 6.3).
    if ((!parser.chunked() && parser.get().count(http::field::transfer_encoding) > 0) ||
        !codings_below_chunked(parser.get(), HeaderSide::Request)) {
      (void)co_await write_text(reader, 400, "", true);
      co_return Err(head_failure(RequestHeadEnd::Malformed));
    }

    uint64_t n = connection->requests.next();
    if (RequestCounter::over_limit(n, limits.max_requests_per_connection)) {
      (void)co_await write_text(reader, 429, "request limit exceeded\n", true);
      co_return VoidResult();
    }

    std::optional<GatewayError> failure;
    bool keep_alive = parser.get().keep_alive();
    if (parser.get().method() == http::verb::connect) {
      Result<tcp::socket, GatewayError> upstream = co_await serve_connect(*connection, parser);
      if (!upstream) failure = std::move(upstream).error();
      if (upstream) {
        Upstream wrapped(std::move(upstream).value(), connection->activity);
        connection->activity->mark_relaying();
        auto executor = co_await asio::this_coro::executor;
        connection->tunnels->push(spawn_task(
            executor,
            connect_tunnel_task(std::move(wrapped), limits.relay_idle_timeout,
                                std::move(*connection->reader), limits.relay_byte_limit)));
        connection->reader.reset();
        co_return VoidResult();
      }
    } else {
      Result<Forwarded, GatewayError> forwarded =
          co_await forward_request(connection, shared_parser);
      if (forwarded) {
        // A body not all read when the origin answered is never read as the
        // next request: the connection ends with this response.
        Result<bool, GatewayError> written = co_await write_forwarded(
            *connection, parser, *forwarded, keep_alive && parser.is_done());
        if (!written) co_return Err(std::move(written).error());
        keep_alive = *written;
      } else {
        failure = std::move(forwarded).error();
      }
    }

    if (failure) {
      HttpErrorResponse answer = failure->http_response();
      if (auto done = co_await write_text(reader, answer.status, answer.body, false); !done)
        co_return Err(std::move(done).error());
      // A body the request announced and nobody read must never be parsed
      // as the next request: the connection ends with this answer.
      if (!parser.is_done()) keep_alive = false;
    }
    if (!keep_alive) co_return VoidResult();
  }
}

asio::awaitable<VoidResult> join_tunnels(std::shared_ptr<TunnelTaskList> tunnels) {
  TunnelTaskList::Batch batch = tunnels->take();
  auto& handles = batch.handles();
  // Most recent first; what is left when one fails is aborted with the batch.
  while (!handles.empty()) {
    TunnelTaskList::Task task = std::move(handles.back());
    handles.pop_back();
    Result<VoidResult, TaskJoinError> joined = co_await task.join();
    if (!joined) co_return Err(GatewayError::protocol_task(std::move(joined).error()));
    if (!*joined) co_return std::move(*joined);
  }
  co_return VoidResult();
}

asio::awaitable<VoidResult> connection_future(std::shared_ptr<HttpConnection> connection) {
  VoidResult served = co_await serve_requests(connection);
  VoidResult tunnels = co_await join_tunnels(connection->tunnels);
  // The connection's own error wins over a tunnel's, as it is, variant
  // and all.
  if (!served) co_return served;
  co_return tunnels;
}

asio::awaitable<VoidResult> watchdog_outcome(std::shared_ptr<ConnectionActivity> activity,
                                             policy::TimeoutDuration idle) {
  co_await idle_watchdog(std::move(activity), idle);
  co_return Err(GatewayError::relay_timed_out());
}

asio::awaitable<VoidResult> serve_http_connection(std::shared_ptr<const Gateway> gateway,
                                                  IngressReader reader) {
  auto connection = std::make_shared<HttpConnection>();
  connection->gateway = gateway;
  connection->activity = ConnectionActivity::make();
  connection->tunnels = std::make_shared<TunnelTaskList>();
  connection->settings = Http1ServerSettings::for_limits(gateway->limits);
  connection->deadline.emplace(co_await asio::this_coro::executor);
  connection->reader.emplace(
      ActivityStream<GatewayStream>(std::move(reader.inner()), connection->activity),
      std::move(reader.buffer()));

  std::vector<asio::awaitable<VoidResult>> contenders;
  contenders.push_back(connection_future(connection));
  contenders.push_back(watchdog_outcome(connection->activity, gateway->limits.relay_idle_timeout));
  auto [index, result] = co_await first_of(std::move(contenders));
  // Whichever way it ended, nothing spawned for the connection outlives it.
  connection->tunnels->take();
  (void)index;
  co_return std::move(result);
}

asio::awaitable<VoidResult> serve_socks5(std::shared_ptr<const Gateway> gateway,
                                         IngressReader reader) {
  const GatewayLimits& limits = gateway->limits;
  std::optional<Result<NetworkTarget, GatewayError>> negotiated = co_await run_until(
      deadline_after(Clock::now(), limits.handshake_timeout), socks5_handshake(reader));
  if (!negotiated) co_return Err(GatewayError::handshake_timed_out());
  if (!*negotiated) co_return Err(std::move(*negotiated).error());

  Result<tcp::socket, GatewayError> upstream = co_await connect_target(*gateway, **negotiated);
  if (!upstream) {
    GatewayError error = std::move(upstream).error();
    (void)co_await write_socks5_reply(reader, error.socks5_reply_code());
    co_return Err(std::move(error));
  }
  // A reply that cannot be written closes the upstream with this frame.
  if (auto done = co_await write_socks5_reply(reader, kSocks5Succeeded); !done)
    co_return Err(std::move(done).error());
  RelayResult relayed =
      co_await relay_bidirectional(std::move(reader), std::move(upstream).value(),
                                   limits.relay_byte_limit, limits.relay_idle_timeout);
  if (!relayed) co_return Err(std::move(relayed).error());
  if (*relayed == RelayEnd::IdleTimedOut) co_return Err(GatewayError::relay_timed_out());
  co_return VoidResult();
}

}  // namespace

std::string text_response(uint16_t status, std::string_view body, bool close) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " ";
  response += http::obsolete_reason(static_cast<http::status>(status));
  response += "\r\n";
  if (close) response += "connection: close\r\n";
  response += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  response += body;
  return response;
}

asio::awaitable<VoidResult> serve_connection(std::shared_ptr<const Gateway> gateway,
                                             GatewayStream stream) {
  std::optional<ConnectionSemaphore::Permit> permit =
      ConnectionSemaphore::try_acquire(gateway->connection_semaphore);
  if (!permit) co_return Err(GatewayError::connection_limit_reached());
  co_return co_await serve_connection(std::move(gateway), std::move(stream), std::move(*permit));
}

asio::awaitable<VoidResult> serve_connection(std::shared_ptr<const Gateway> gateway,
                                             GatewayStream stream,
                                             [[maybe_unused]] ConnectionSemaphore::Permit permit) {
  // The permit lives in this frame: held until the service ends, on every
  // path.
  const GatewayLimits& limits = gateway->limits;

  std::optional<VoidResult> authenticated =
      co_await run_until(deadline_after(Clock::now(), limits.handshake_timeout),
                         authenticate_ingress(gateway->ingress_key, stream));
  if (!authenticated) co_return Err(GatewayError::handshake_timed_out());
  if (auto done = *authenticated; !done) co_return Err(std::move(done).error());

  IngressReader reader(std::move(stream));
  std::optional<Result<std::size_t, boost::system::error_code>> filled =
      co_await run_until(deadline_after(Clock::now(), limits.handshake_timeout), reader.fill());
  if (!filled) co_return Err(GatewayError::handshake_timed_out());
  if (!*filled) co_return Err(GatewayError::io(IoError::from_error_code(filled->error())));
  if (**filled == 0)
    co_return Err(GatewayError::io(IoError::of(
        IoError::Kind::UnexpectedEof, "authenticated ingress closed before protocol negotiation")));

  if (reader.buffered().front() == kSocks5Version)
    co_return co_await serve_socks5(std::move(gateway), std::move(reader));
  co_return co_await serve_http_connection(std::move(gateway), std::move(reader));
}

}  // namespace quillmere::network_proxy
