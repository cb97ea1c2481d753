// The gateway of one launch: its own resolver, its copy of the launch's
// composed network policy and gateway limits, the semaphore that bounds how
// many of its connections are served at once, and the random key that
// proves a stream was handed over by the ingress for this launch's route.
// Built once per launch, never changed, shared by reference counting.
//
//   auto gateway = Gateway::make(sandbox.network(), profile.gateway_limits);
//   if (!gateway) ...  // ResolverInitialization, UnsupportedPolicy or AuthenticationKeyGeneration
//   auto permit = ConnectionSemaphore::try_acquire((*gateway)->connection_semaphore);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "network-proxy/async.h"
#include "network-proxy/gateway_error.h"
#include "network-proxy/limits/gateway_limits.h"
#include "network-proxy/resolver.h"
#include "policy/composed_sandbox.h"

namespace quillmere::network_proxy {

using GatewayLimits = config::GatewayLimits;

// The 32-byte ingress key. It never leaves the process: it has no display
// form and its debug form hides the bytes.
class IngressKey {
 public:
  static constexpr std::size_t kSize = 32;

  IngressKey() = default;
  explicit IngressKey(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Compares in time independent of where the texts differ.
  bool matches(std::span<const uint8_t> candidate) const;
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

  friend bool operator==(const IngressKey& a, const IngressKey& b) { return a.matches(b.bytes_); }
  friend std::ostream& operator<<(std::ostream& out, const IngressKey&);

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Bounds how many connections of one launch are served at once. A permit
// holds the semaphore alive by itself, so it may outlive the gateway.
using ConnectionSemaphore = Semaphore;

// Builds the resolver of a new gateway; tests give their own.
using ResolverBuilder = std::function<Result<std::shared_ptr<Resolver>, IoError>()>;

class Gateway {
 public:
  // Builds the resolver first (so unreadable settings are reported even for
  // a policy the gateway refuses), then refuses a Disabled or External
  // effective network mode, then draws the key and makes the semaphore.
  static Result<std::shared_ptr<const Gateway>, GatewayError> make(
      policy::ComposedNetworkPolicy policy, const GatewayLimits& limits);
  static Result<std::shared_ptr<const Gateway>, GatewayError> make(
      policy::ComposedNetworkPolicy policy, const GatewayLimits& limits,
      const ResolverBuilder& build_resolver);

  const std::shared_ptr<Resolver> resolver;
  const policy::ComposedNetworkPolicy policy;
  const GatewayLimits limits;
  const std::shared_ptr<ConnectionSemaphore> connection_semaphore;
  const IngressKey ingress_key;

  // Only make() builds a gateway, so every gateway has an Enabled policy.
  class Token {
    friend class Gateway;
    Token() = default;
  };

  Gateway(Token, std::shared_ptr<Resolver> resolver, policy::ComposedNetworkPolicy policy,
          const GatewayLimits& limits, std::shared_ptr<ConnectionSemaphore> semaphore,
          const IngressKey& key)
      : resolver(std::move(resolver)),
        policy(std::move(policy)),
        limits(limits),
        connection_semaphore(std::move(semaphore)),
        ingress_key(key) {}
};

}  // namespace quillmere::network_proxy
