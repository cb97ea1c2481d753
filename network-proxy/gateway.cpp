/*
 * Builds a launch's gateway and compares ingress keys. The short make passes the system resolver's
 * builder to the full one, which returns at the first step that fails, so a gateway exists only
 * with a resolver, an accepted mode and a drawn key.
 */
#include "network-proxy/gateway.h"

#include <ostream>

#include "win32/random.h"

namespace quillmere::network_proxy {

bool IngressKey::matches(std::span<const uint8_t> candidate) const {
  // The loop indexes candidate up to kSize, so another length must be turned away first.
  if (candidate.size() != kSize) return false;
  uint8_t difference = 0;
  // A differing bit stays set to the end: 0x0f against 0x0e leaves 0x01, whatever the later bytes
  // are.
  for (std::size_t i = 0; i < kSize; ++i) difference |= bytes_[i] ^ candidate[i];
  return difference == 0;
}

std::ostream& operator<<(std::ostream& out, const IngressKey&) {
  return out << "IngressKey(<redacted>)";
}

Result<std::shared_ptr<const Gateway>, GatewayError> Gateway::make(
    policy::ComposedNetworkPolicy policy, const GatewayLimits& limits) {
  return make(std::move(policy), limits, build_system_resolver);
}

Result<std::shared_ptr<const Gateway>, GatewayError> Gateway::make(
    policy::ComposedNetworkPolicy policy, const GatewayLimits& limits,
    const ResolverBuilder& build_resolver) {
  Result<std::shared_ptr<Resolver>, IoError> resolver = build_resolver();
  if (!resolver) return Err(GatewayError::resolver_initialization(std::move(resolver).error()));

  switch (policy.network_shape().mode) {
    case policy::NetworkMode::Disabled:
      return Err(GatewayError::unsupported_policy(GatewayRequirement::DisabledMode));
    case policy::NetworkMode::External:
      return Err(GatewayError::unsupported_policy(GatewayRequirement::ExternalMode));
    case policy::NetworkMode::Enabled:
      break;
  }

  std::array<uint8_t, IngressKey::kSize> key{};
  if (win32::Win32Result<void> drawn = win32::ProcessPrng(key); !drawn) {
    return Err(GatewayError::authentication_key_generation(RandomSourceError{drawn.error()}));
  }
  auto semaphore = std::make_shared<ConnectionSemaphore>(limits.max_concurrent_connections);
  // make_shared needs a public constructor; the Token, which only Gateway can create, keeps others
  // from calling it.
  auto gateway =
      std::make_shared<const Gateway>(Token(), std::move(resolver).value(), std::move(policy),
                                      limits, std::move(semaphore), IngressKey(key));
  // The key's only copies are the gateway's and its route's.
  std::fill(key.begin(), key.end(), uint8_t{0});
  return gateway;
}

}  // namespace quillmere::network_proxy
