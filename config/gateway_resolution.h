// The gateway limits of a profile resolved: defaults for every key a profile
// leaves out, milliseconds turned into durations, zeros refused and the two
// range rules of the gateway applied.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "config/error.h"
#include "config/schema.h"
#include "network-proxy/limits/gateway_limit_error.h"
#include "network-proxy/limits/gateway_limits.h"

namespace quillmere::config {

Result<GatewayLimits, ConfigError> resolve_gateway_limits(
    const std::optional<RawGatewayConfig>& gateway, std::string_view profile);
ConfigError gateway_zero_value_error(std::string_view profile, std::string_view key);
ConfigError gateway_range_error(std::string_view profile, network_proxy::GatewayLimitError error);

}  // namespace quillmere::config
