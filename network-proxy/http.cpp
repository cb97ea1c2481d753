#include "network-proxy/http.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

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

void ConnectionActivity::touch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_activity_ = Clock::now();
  }
  wakeup_.notify_one();
}

void ConnectionActivity::mark_relaying() {
  if (relaying_.exchange(true, std::memory_order_acq_rel)) return;
  touch();
}

Clock::time_point ConnectionActivity::last_activity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_activity_;
}

asio::awaitable<void> idle_watchdog(std::shared_ptr<ConnectionActivity> activity,
                                    policy::TimeoutDuration idle) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  std::optional<Clock::duration> span = clock_duration(idle);
  Notify& wakeup = activity->wakeup();
  for (;;) {
    // A signal given at any point from here on is kept by the notifier's
    // permit, so none is lost between the checks and the wait.
    if (!activity->relaying()) {
      co_await wakeup.wait();
      continue;
    }
    Deadline deadline = span ? deadline_after(activity->last_activity(), *span) : std::nullopt;
    if (!deadline) {
      co_await wakeup.wait();
      continue;
    }
    timer.expires_at(*deadline);
    auto [order, signal_failure, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, wakeup.wait(), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)signal_failure;
    (void)timer_error;
    if (order[0] == 0) continue;
    // The deadline passed: judge it again from the latest activity.
    deadline = deadline_after(activity->last_activity(), *span);
    if (deadline && *deadline <= Clock::now()) co_return;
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

Http1ServerSettings Http1ServerSettings::for_limits(const GatewayLimits& limits) {
  Http1ServerSettings settings;
  settings.header_read_timeout = limits.handshake_timeout;
  settings.max_buf_size = static_cast<std::size_t>(
      std::clamp<uint64_t>(limits.http_header_bytes, config::kMinHttpHeaderBytes, SIZE_MAX));
  return settings;
}

}  // namespace quillmere::network_proxy
