// The gateway limits of a resolved profile: the record configuration
// resolution fills and the gateway enforces. A leaf of both, so neither
// depends on the other for it.
#pragma once

#include <cstdint>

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

}  // namespace quillmere::config
