// The gateway's limit error: a rule of the gateway limits that a
// configuration broke.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere::network_proxy {

struct GatewayLimitError {
  enum class Kind { HttpHeaderLimitTooSmall, ExceedsMaximum };
  Kind kind = Kind::HttpHeaderLimitTooSmall;
  std::string label;  // ExceedsMaximum
  uint64_t value = 0;  // the limit of HttpHeaderLimitTooSmall
  uint64_t bound = 0;  // the minimum or the maximum

  static GatewayLimitError http_header_limit_too_small(uint64_t limit, uint64_t minimum) {
    return {Kind::HttpHeaderLimitTooSmall, {}, limit, minimum};
  }
  static GatewayLimitError exceeds_maximum(std::string label, uint64_t value, uint64_t maximum) {
    return {Kind::ExceedsMaximum, std::move(label), value, maximum};
  }

  std::string display() const;
  bool operator==(const GatewayLimitError&) const = default;
};

}  // namespace quillmere::network_proxy
