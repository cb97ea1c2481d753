// Bodies of forwarded HTTP exchanges as streams of frames (data, then at
// most one trailers frame), and the wrapper that bounds each forwarded
// request and response body by idle time and by its exchange's byte
// budget.
//
//   auto budget = std::make_shared<RelayBudget>(limits.relay_byte_limit);
//   BoxedBody request = std::make_unique<RelayLimitedBody>(std::move(body),
//                                                          limits.relay_idle_timeout, budget);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "network-proxy/deadline.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/relay.h"
#include "policy/command.h"

namespace quillmere::network_proxy {

struct BodyFrame {
  enum class Kind : uint8_t { Data, Trailers };

  Kind kind = Kind::Data;
  std::string data;
  // Held apart, so that a data frame, moved through every layer of a body,
  // carries no empty header block along.
  std::shared_ptr<const boost::beast::http::fields> trailers;

  static BodyFrame data_frame(std::string bytes) { return {Kind::Data, std::move(bytes), {}}; }
  static BodyFrame trailers_frame(boost::beast::http::fields fields) {
    return {
        Kind::Trailers, {}, std::make_shared<const boost::beast::http::fields>(std::move(fields))};
  }
  // What the frame takes from a byte budget: trailers count nothing.
  uint64_t budget_size() const { return kind == Kind::Data ? data.size() : 0; }
};

// A body's own error, or the gateway's.
using BodyError = std::variant<HttpLibraryError, GatewayError>;

struct SizeHint {
  uint64_t lower = 0;
  std::optional<uint64_t> upper;
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

class Body {
 public:
  virtual ~Body() = default;
  // The next frame, nothing at the end of the body, or the body's error.
  virtual boost::asio::awaitable<Result<std::optional<BodyFrame>, BodyError>> next_frame() = 0;
  virtual bool is_end_stream() const = 0;
  virtual SizeHint size_hint() const = 0;
  // Whether next_frame completes from what the body already holds, without
  // waiting for the network.
  virtual bool frame_ready() const { return false; }
  // What next_frame would give, when the body has it at once: no coroutine
  // is started for a frame already read (most bodies' only one) or for
  // the end. Nothing when the frame must be awaited.
  virtual std::optional<Result<std::optional<BodyFrame>, BodyError>> take_ready_frame() {
    return std::nullopt;
  }
};
using BoxedBody = std::unique_ptr<Body>;

// Fails with RelayTimedOut when no frame arrives within `timeout` of the
// construction or of the previous frame, and with RelayByteLimitExceeded
// (dropping the frame) when a frame would take the exchange past its
// budget. A frame ready when the deadline passes is still delivered. The
// end-of-body test and the size hint are the inner body's.
class RelayLimitedBody final : public Body {
 public:
  RelayLimitedBody(BoxedBody inner, policy::TimeoutDuration timeout,
                   std::shared_ptr<RelayBudget> budget);

  boost::asio::awaitable<Result<std::optional<BodyFrame>, BodyError>> next_frame() override;
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  SizeHint size_hint() const override { return inner_->size_hint(); }
  bool frame_ready() const override { return inner_->frame_ready(); }
  std::optional<Result<std::optional<BodyFrame>, BodyError>> take_ready_frame() override;

 private:
  // The budget and the idle deadline applied to what the inner body gave.
  Result<std::optional<BodyFrame>, BodyError> admit(
      Result<std::optional<BodyFrame>, BodyError> next);

  BoxedBody inner_;
  policy::TimeoutDuration timeout_;
  std::shared_ptr<RelayBudget> budget_;
  Deadline deadline_;
  // Made on the first wait, on the runtime that waits; moved, never re-made.
  std::optional<Timer> idle_timer_;
};

}  // namespace quillmere::network_proxy
