/*
 * Builds the complete gateway limits of one profile from its optional raw section. It starts from
 * a default-constructed GatewayLimits, overwrites the limits the profile gives, and returns at the
 * first value it refuses. Keys are checked in a fixed order, and a range check follows directly
 * after the value it concerns, so a profile with several bad values gets the same error each time.
 */
#include "config/gateway_resolution.h"

#include "base/quote.h"

namespace quillmere::config {

// The rejected value fills the message's placeholder, giving "0 must be representable and greater
// than zero".
ConfigError gateway_zero_value_error(std::string_view profile, std::string_view key) {
  return config_field_error(profile, key,
                            fill(field_message(FieldMessage::GatewayValueNotPositive), {"0"}));
}

ConfigError gateway_range_error(std::string_view profile, network_proxy::GatewayLimitError error) {
  return ConfigError::invalid_gateway(std::string(profile), std::move(error));
}

Result<GatewayLimits, ConfigError> resolve_gateway_limits(
    const std::optional<RawGatewayConfig>& gateway, std::string_view profile) {
  GatewayLimits limits;
  if (!gateway) return limits;
  // Each given value must be positive; the first zero in key order is reported.
  auto positive = [&](const std::optional<uint64_t>& value, std::string_view key,
                      uint64_t& out) -> Result<void, ConfigError> {
    // An absent key leaves out untouched, which is how the default survives.
    if (!value) return {};
    if (*value == 0) return Err(gateway_zero_value_error(profile, key));
    out = *value;
    return {};
  };
  auto duration = [&](const std::optional<uint64_t>& value, std::string_view key,
                      Duration& out) -> Result<void, ConfigError> {
    uint64_t milliseconds = 0;
    QM_RETURN_IF_ERROR(positive(value, key, milliseconds));
    // Milliseconds is still 0 when the key is absent, so without this test a missing key would
    // replace the default with a zero duration.
    if (value) out = Duration::from_millis(milliseconds);
    return {};
  };
  QM_RETURN_IF_ERROR(duration(gateway->handshake_timeout_ms, "network.gateway.handshake_timeout_ms",
                              limits.handshake_timeout));
  QM_RETURN_IF_ERROR(
      duration(gateway->dns_timeout_ms, "network.gateway.dns_timeout_ms", limits.dns_timeout));
  QM_RETURN_IF_ERROR(duration(gateway->connect_timeout_ms, "network.gateway.connect_timeout_ms",
                              limits.connect_timeout));
  QM_RETURN_IF_ERROR(duration(gateway->response_header_timeout_ms,
                              "network.gateway.response_header_timeout_ms",
                              limits.response_header_timeout));
  QM_RETURN_IF_ERROR(duration(gateway->relay_idle_timeout_ms,
                              "network.gateway.relay_idle_timeout_ms", limits.relay_idle_timeout));
  QM_RETURN_IF_ERROR(positive(gateway->max_concurrent_connections,
                              "network.gateway.max_concurrent_connections",
                              limits.max_concurrent_connections));
  // Tested before the later keys are read, so an excessive connection count is reported ahead of a
  // zero in max_requests_per_connection. The maximum itself is accepted.
  if (limits.max_concurrent_connections > kMaxConcurrentConnections) {
    return Err(gateway_range_error(
        profile, network_proxy::GatewayLimitError::exceeds_maximum(
                     "maximum concurrent connections", limits.max_concurrent_connections,
                     kMaxConcurrentConnections)));
  }
  QM_RETURN_IF_ERROR(positive(gateway->max_requests_per_connection,
                              "network.gateway.max_requests_per_connection",
                              limits.max_requests_per_connection));
  QM_RETURN_IF_ERROR(positive(gateway->max_resolved_addresses,
                              "network.gateway.max_resolved_addresses",
                              limits.max_resolved_addresses));
  QM_RETURN_IF_ERROR(positive(gateway->http_header_bytes, "network.gateway.http_header_bytes",
                              limits.http_header_bytes));
  // A value equal to the minimum passes; one byte less is refused.
  if (limits.http_header_bytes < kMinHttpHeaderBytes) {
    return Err(
        gateway_range_error(profile, network_proxy::GatewayLimitError::http_header_limit_too_small(
                                         limits.http_header_bytes, kMinHttpHeaderBytes)));
  }
  if (gateway->relay_byte_limit) {
    if (const uint64_t* bytes = std::get_if<uint64_t>(&gateway->relay_byte_limit->value)) {
      // In the resolved limits 0 stands for no limit, so a written 0 is refused and cannot lift
      // the limit; a profile has to ask for that with the other alternative of the variant.
      if (*bytes == 0)
        return Err(gateway_zero_value_error(profile, "network.gateway.relay_byte_limit"));
      limits.relay_byte_limit = *bytes;
    } else {
      limits.relay_byte_limit = 0;  // "unlimited"
    }
  }
  return limits;
}

}  // namespace quillmere::config
