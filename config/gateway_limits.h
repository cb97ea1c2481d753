// The gateway limits of a resolved profile: defaults for every key a profile
// leaves out, milliseconds turned into durations, zeros refused and the two
// range rules of the gateway applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "config/error.h"
#include "config/schema.h"
#include "policy/command.h"

namespace quillmere::config {

using Duration = policy::TimeoutDuration;

struct GatewayLimits {
  Duration handshake_timeout{10, 0};
  Duration dns_timeout{10, 0};
  Duration connect_timeout{10, 0};
  Duration response_header_timeout{30, 0};
  Duration relay_idle_timeout{300, 0};
  uint64_t max_concurrent_connections = 128;
  uint64_t max_requests_per_connection = 64;
  uint64_t max_resolved_addresses = 64;
  uint64_t http_header_bytes = 32768;
  uint64_t relay_byte_limit = 1073741824;  // 0: no limit

  bool operator==(const GatewayLimits&) const = default;
};

inline constexpr uint64_t kMaxConcurrentConnections = 2305843009213693951ull;  // 2^61 - 1
inline constexpr uint64_t kMinHttpHeaderBytes = 8192;

Result<GatewayLimits, ConfigError> resolve_gateway_limits(const std::optional<RawGatewayConfig>& gateway,
                                                          std::string_view profile);
ConfigError gateway_zero_value_error(std::string_view profile, std::string_view key);
ConfigError gateway_range_error(std::string_view profile, network_proxy::GatewayLimitError error);

}  // namespace quillmere::config
