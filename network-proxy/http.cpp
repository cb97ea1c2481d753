#include "network-proxy/http.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <iterator>
#include <optional>

#include "base/ascii.h"

namespace quillmere::network_proxy {
namespace asio = boost::asio;

namespace {

bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

GatewayError invalid(HeaderSide side, std::string_view reason) {
  return side == HeaderSide::Request ? GatewayError::invalid_http_request(reason)
                                     : GatewayError::invalid_http_response(reason);
}

std::string_view trim_blanks(std::string_view piece) {
  while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
  while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
  return piece;
}

}  // namespace

Result<std::vector<std::string>, GatewayError> connection_header_tokens(
    std::span<const std::string_view> values, HeaderSide side) {
  std::vector<std::string> names;
  for (std::string_view value : values) {
    for (unsigned char c : value) {
      if (!is_value_byte(c)) return Err(invalid(side, "Connection header contains non-ASCII data"));
    }
    // Every comma splits, so empty pieces stay and are refused below.
    for (std::size_t start = 0;;) {
      std::size_t comma = value.find(',', start);
      std::string_view piece = trim_blanks(value.substr(start, comma - start));
      if (piece.empty() || piece.size() > 65535 ||
          !std::all_of(piece.begin(), piece.end(),
                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        return Err(invalid(side, "Connection header contains an invalid field name"));
      }
      std::string name(piece);
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      names.push_back(std::move(name));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return names;
}

Result<std::vector<std::string>, GatewayError> connection_header_tokens(
    const boost::beast::http::fields& headers, HeaderSide side) {
  std::vector<std::string_view> values;
  auto [first, last] = headers.equal_range(boost::beast::http::field::connection);
  for (auto it = first; it != last; ++it)
    values.emplace_back(it->value().data(), it->value().size());
  return connection_header_tokens(values, side);
}

std::optional<std::string> codings_below_chunked(const boost::beast::http::fields& headers,
                                                 HeaderSide side) {
  namespace http = boost::beast::http;
  // Every element of every Transfer-Encoding line, in order; empty list
  // elements are allowed and skipped (RFC 9110, 5.6.1).
  std::vector<std::string_view> codings;
  auto [first, last] = headers.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    for (std::size_t start = 0;;) {
      std::size_t comma = value.find(',', start);
      std::string_view coding = trim_blanks(value.substr(start, comma - start));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (first != last && codings.empty()) return std::nullopt;
  std::string below;
  for (std::size_t i = 0; i < codings.size(); ++i) {
    std::string_view coding = codings[i];
    // A coding is a token, with parameters of tokens; a quoted parameter
    // could hide a comma, so none is passed on.
    std::string_view name = trim_blanks(coding.substr(0, coding.find(';')));
    const bool well_formed = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return is_token_char(static_cast<unsigned char>(c));
    }) && std::all_of(coding.begin(), coding.end(), [](char c) {
      return is_token_char(static_cast<unsigned char>(c)) || c == ';' || c == '=' || c == ' ' ||
             c == '\t';
    });
    if (!well_formed) return std::nullopt;
    const bool chunked = ascii_case_insensitive_equals(name, "chunked");
    const bool final_coding = i + 1 == codings.size();
    if (chunked && (!final_coding || name.size() != coding.size())) return std::nullopt;
    if (final_coding && !chunked && side == HeaderSide::Request) return std::nullopt;
    if (chunked) break;
    if (!below.empty()) below += ", ";
    below += coding;
  }
  return below;
}

namespace {

struct AbsoluteTarget {
  std::string_view authority;
  std::string_view rest;  // path, query and fragment
};

// "scheme://authority/rest"; nothing for any other form.
std::optional<AbsoluteTarget> split_absolute(std::string_view target, std::string_view& scheme) {
  std::size_t separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  scheme = target.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  std::string_view after = target.substr(separator + 3);
  std::size_t end = find_any_byte(after, "/?#");
  if (end == std::string_view::npos) end = after.size();
  return AbsoluteTarget{after.substr(0, end), after.substr(end)};
}

}  // namespace

Result<NetworkTarget, GatewayError> parse_absolute_http_target(std::string_view target) {
  std::string_view scheme;
  std::optional<AbsoluteTarget> absolute = split_absolute(target, scheme);
  if (!absolute || !ascii_case_insensitive_equals(scheme, "http"))
    return Err(
        GatewayError::invalid_http_request("ordinary proxy requests require an absolute http URI"));
  if (absolute->authority.empty())
    return Err(GatewayError::invalid_http_request("absolute URI is missing an authority"));
  return parse_authority(absolute->authority, true, 80);
}

Result<void, GatewayError> reject_connect_body(const boost::beast::http::fields& headers) {
  namespace http = boost::beast::http;
  auto length = headers.find(http::field::content_length);
  bool body = (length != headers.end() && length->value() != "0") ||
              headers.find(http::field::transfer_encoding) != headers.end();
  if (body)
    return Err(GatewayError::invalid_http_request("CONNECT request bodies are not supported"));
  return Result<void, GatewayError>();
}

Result<void, GatewayError> check_host_header(const boost::beast::http::fields& headers,
                                             const NetworkTarget& target) {
  namespace http = boost::beast::http;
  std::size_t count = headers.count(http::field::host);
  if (count == 0)
    return Err(
        GatewayError::invalid_http_request("ordinary proxy request is missing its Host header"));
  if (count > 1)
    return Err(GatewayError::invalid_http_request(
        "ordinary proxy request contains multiple Host headers"));
  std::string_view value = headers.find(http::field::host)->value();
  for (unsigned char c : value) {
    if (!is_value_byte(c))
      return Err(
          GatewayError::invalid_http_request("ordinary proxy request has an invalid Host header"));
  }
  QM_ASSIGN_OR_RETURN(NetworkTarget named, parse_authority(value, true, 80));
  if (!same_authority(named, target))
    return Err(GatewayError::invalid_http_request(
        "Host header does not match the absolute request target"));
  return Result<void, GatewayError>();
}

namespace {

// The fixed hop-by-hop names by the code the parser gave their fields.
bool is_fixed_hop_by_hop(boost::beast::http::field name) {
  using boost::beast::http::field;
  static const std::array<field, kHopByHopHeaders.size()> kFields = [] {
    std::array<field, kHopByHopHeaders.size()> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i] = boost::beast::http::string_to_field(kHopByHopHeaders[i]);
    return fields;
  }();
  return name != field::unknown && std::find(kFields.begin(), kFields.end(), name) != kFields.end();
}

}  // namespace

void strip_hop_by_hop_headers(boost::beast::http::fields& headers, std::vector<std::string> names) {
  // One pass over the fields, rather than a lookup of every name: what is
  // left is the same whatever the order of removal.
  for (auto it = headers.begin(); it != headers.end();) {
    const bool hop = is_fixed_hop_by_hop(it->name()) ||
                     std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                       return ascii_case_insensitive_equals(it->name_string(), name);
                     });
    it = hop ? headers.erase(it) : std::next(it);
  }
}

Result<void, GatewayError> prepare_forward_request_headers(boost::beast::http::fields& headers,
                                                           const NetworkTarget& target) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string> listed,
                      connection_header_tokens(headers, HeaderSide::Request));
  strip_hop_by_hop_headers(headers, std::move(listed));
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (target.port != 80) host += ":" + std::to_string(target.port);
  for (unsigned char c : host) {
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return Err(
          GatewayError::invalid_http_request("authority cannot be represented as a Host header"));
  }
  headers.set(boost::beast::http::field::host, host);
  return Result<void, GatewayError>();
}

Result<void, GatewayError> prepare_forward_response_headers(boost::beast::http::fields& headers) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string> listed,
                      connection_header_tokens(headers, HeaderSide::Response));
  strip_hop_by_hop_headers(headers, std::move(listed));
  return Result<void, GatewayError>();
}

Result<std::string, GatewayError> to_origin_form(std::string_view target) {
  std::string_view rest;
  std::string_view scheme;
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else if (std::optional<AbsoluteTarget> absolute = split_absolute(target, scheme)) {
    rest = absolute->rest;
  }
  // An authority-form target (no scheme) has no path and query: rest stays empty.
  rest = rest.substr(0, rest.find('#'));
  std::string origin =
      rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  for (unsigned char c : origin) {
    if (c <= 0x20 || c >= 0x7F)
      return Err(
          GatewayError::invalid_http_request("request target cannot be converted to origin form"));
  }
  return origin;
}

void ConnectionActivity::mark_relaying() {
  if (relaying_.exchange(true, std::memory_order_acq_rel)) return;
  touch();
  wakeup_.notify_one();
}

asio::awaitable<void> idle_watchdog(std::shared_ptr<ConnectionActivity> activity,
                                    policy::TimeoutDuration idle) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  std::optional<Clock::duration> span = clock_duration(idle);
  Notify& wakeup = activity->wakeup();
  // The signal of mark_relaying is kept by the notifier's permit, so none
  // is lost between the check and the wait.
  while (!activity->relaying()) co_await wakeup.wait();
  for (;;) {
    Deadline deadline = span ? deadline_after(activity->last_activity(), *span) : std::nullopt;
    // Too far for the clock: never.
    if (!deadline) {
      co_await wakeup.wait();
      continue;
    }
    if (*deadline <= Clock::now()) co_return;
    timer.expires_at(*deadline);
    // A cancelled wait ends the watchdog at its next wait.
    (void)co_await timer.async_wait(kAsTuple);
  }
}

void TunnelTaskList::push(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

TunnelTaskList::Batch TunnelTaskList::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(tasks_, Batch());
}

std::size_t TunnelTaskList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

uint64_t RequestCounter::next() {
  uint64_t current = count_.load(std::memory_order_acquire);
  for (;;) {
    uint64_t next = current == UINT64_MAX ? current : current + 1;
    if (count_.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return next;
  }
}

asio::awaitable<Result<void, GatewayError>> drive_client_connection(
    asio::awaitable<Result<void, HttpLibraryError>> connection) {
  Result<void, HttpLibraryError> closed = co_await std::move(connection);
  if (!closed) co_return Err(GatewayError::http_connection(std::move(closed).error()));
  co_return Result<void, GatewayError>();
}

Result<void, RequestHeadEnd> request_head_end(const boost::system::error_code& ec, std::size_t n,
                                              bool timed_out, const Http1ServerSettings& settings) {
  namespace http = boost::beast::http;
  // A head read whole by the deadline is kept.
  if (timed_out && ec) return Err(RequestHeadEnd::TimedOut);
  if (!ec) {
    if (n > settings.max_buf_size) return Err(RequestHeadEnd::TooLarge);
    return Result<void, RequestHeadEnd>();
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message)
    return Err(RequestHeadEnd::Closed);
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return Err(RequestHeadEnd::TooLarge);
  if (ec.category() == http::make_error_code(http::error::bad_target).category())
    return Err(RequestHeadEnd::Malformed);
  return Err(RequestHeadEnd::Io);
}

Http1ServerSettings Http1ServerSettings::for_limits(const GatewayLimits& limits) {
  Http1ServerSettings settings;
  settings.header_read_timeout = limits.handshake_timeout;
  settings.max_buf_size = static_cast<std::size_t>(
      std::clamp<uint64_t>(limits.http_header_bytes, config::kMinHttpHeaderBytes, SIZE_MAX));
  return settings;
}

}  // namespace quillmere::network_proxy
