// The gateway's limit error: a rule of the gateway limits that a
// configuration broke. Configuration resolution raises it and shows it
// behind its own text.
#pragma once

#include <cstdint>
#include <string>

#include "base/error_list.h"

namespace quillmere::network_proxy {

// The kinds of GatewayLimitError, one row each: name and display text.
#define QM_GATEWAY_LIMIT_ERROR_KINDS(X)                                      \
  X(HttpHeaderLimitTooSmall, "HTTP header limit {} is below the minimum {}") \
  X(ExceedsMaximum, "{} {} exceeds the maximum {}")

struct GatewayLimitError {
  enum class Kind { QM_GATEWAY_LIMIT_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::HttpHeaderLimitTooSmall;
  uint64_t limit = 0;    // HttpHeaderLimitTooSmall: the configured header limit
  uint64_t minimum = 0;  // HttpHeaderLimitTooSmall
  std::string label;     // ExceedsMaximum: a fixed text naming the limit
  uint64_t value = 0;    // ExceedsMaximum
  uint64_t maximum = 0;  // ExceedsMaximum

  static GatewayLimitError http_header_limit_too_small(uint64_t limit, uint64_t minimum) {
    GatewayLimitError error;
    error.limit = limit;
    error.minimum = minimum;
    return error;
  }
  static GatewayLimitError exceeds_maximum(std::string label, uint64_t value, uint64_t maximum) {
    GatewayLimitError error;
    error.kind = Kind::ExceedsMaximum;
    error.label = std::move(label);
    error.value = value;
    error.maximum = maximum;
    return error;
  }

  std::string display() const;
  bool operator==(const GatewayLimitError&) const = default;
};

}  // namespace quillmere::network_proxy
