#include "network-proxy/gateway_limit_error.h"

#include "base/quote.h"

namespace quillmere::network_proxy {

std::string GatewayLimitError::display() const {
  switch (kind) {
    case Kind::HttpHeaderLimitTooSmall:
      return fill("HTTP header limit {} is below the minimum {}", {std::to_string(value), std::to_string(bound)});
    case Kind::ExceedsMaximum:
      return fill("{} {} exceeds the maximum {}", {label, std::to_string(value), std::to_string(bound)});
  }
  return {};
}

}  // namespace quillmere::network_proxy
