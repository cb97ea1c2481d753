/*
 * Renders a broken limit rule by filling its kind's text with the numbers stored in the error.
 */
#include "network-proxy/limits/gateway_limit_error.h"

#include "base/quote.h"

namespace quillmere::network_proxy {
namespace {

constexpr std::string_view kTexts[] = {QM_GATEWAY_LIMIT_ERROR_KINDS(QM_KIND_TEXT)};

}  // namespace

std::string GatewayLimitError::display() const {
  std::string_view text = kTexts[static_cast<int>(kind)];
  // Arguments follow the order of the placeholders: limit 4096 and minimum 8192 give "HTTP header
  // limit 4096 is below the minimum 8192".
  switch (kind) {
    case Kind::HttpHeaderLimitTooSmall:
      return fill(text, {std::to_string(limit), std::to_string(minimum)});
    case Kind::ExceedsMaximum:
      return fill(text, {label, std::to_string(value), std::to_string(maximum)});
  }
  return std::string(text);
}

}  // namespace quillmere::network_proxy
