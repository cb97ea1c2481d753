/*
 * Keeps a map from random route SIDs to the routes of launches. Registration draws 16 bytes,
 * formats them as a SID and files the route under it; lookup resolves a list of SIDs through the
 * map, and removal drops the entry again. One mutex covers the map and the poison flag.
 * Registration, lookup and removal hold it through PoisonGuard, so an exception leaving one of
 * them makes later calls to all three refuse or do nothing; no code here clears the flag.
 */
#include "windows/network/route_registry.h"

#include <exception>

#include "win32/random.h"

namespace quillmere::windows::network {
namespace {

uint32_t little_endian(std::span<const uint8_t, 16> bytes, std::size_t at) {
  // Each byte is widened before its shift, since 0xff << 24 does not fit a promoted int. Bytes 78
  // 56 34 12 (hex) give 0x12345678. The offset may be at most 12.
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// Holds the registry lock; a holder that leaves by an exception poisons the
// registry, as its map may be half changed.
class PoisonGuard {
 public:
  PoisonGuard(std::mutex& mutex, bool& poisoned)
      : lock_(mutex), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    // Runs before lock_ is destroyed, so the flag is set while the mutex is still held. Comparing
    // with the count taken at construction, not with zero, keeps a guard made during an unrelated
    // unwinding from poisoning the registry.
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::lock_guard<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

std::shared_ptr<const IngressRoute> IngressRoute::for_gateway(
    std::shared_ptr<const Gateway> gateway) {
  auto route = std::make_shared<IngressRoute>();
  route->ingress_key = gateway->ingress_key;
  route->handshake_timeout = gateway->limits.handshake_timeout;
  route->relay_idle_timeout = gateway->limits.relay_idle_timeout;
  // Moved last, because the lines above still read through the pointer, which must not be null.
  route->gateway = std::move(gateway);
  return route;
}

std::string_view name_of(RouteLookupError error) {
  switch (error) {
    case RouteLookupError::RegistryPoisoned:
      return "RegistryPoisoned";
    case RouteLookupError::NoRoute:
      return "NoRoute";
    case RouteLookupError::AmbiguousRoute:
      return "AmbiguousRoute";
  }
  return "NoRoute";
}

std::string format_route_sid(std::span<const uint8_t, 16> bytes) {
  std::string sid = "S-1-5-21";
  for (std::size_t at = 0; at < 16; at += 4) sid += "-" + std::to_string(little_endian(bytes, at));
  return sid;
}

RouteRegistry::RouteRegistry() : RouteRegistry(win32::ProcessPrng) {}

RouteRegistry::RouteRegistry(RandomSource random) : random_(std::move(random)) {}

Result<std::string, ProxyIngressError> RouteRegistry::register_route(
    std::shared_ptr<const IngressRoute> route) {
  PoisonGuard guard(mutex_, poisoned_);
  if (guard.poisoned()) return Err(ProxyIngressError::route_registry_poisoned());
  for (uint64_t attempt = 0; attempt < kSidAttempts; ++attempt) {
    std::array<uint8_t, 16> bytes{};
    // The source runs with the mutex held, so it must not call back into this registry. An error
    // it returns leaves the registry usable; an exception it throws poisons it.
    if (win32::Win32Result<void> drawn = random_(bytes); !drawn) {
      return Err(
          ProxyIngressError::route_sid_generation(network_proxy::RandomSourceError{drawn.error()}));
    }
    std::string sid = format_route_sid(bytes);
    if (routes_.contains(sid)) continue;
    // The route is moved only on the pass that returns, so a collision leaves it intact for the
    // next draw.
    routes_.emplace(sid, std::move(route));
    return sid;
  }
  return Err(ProxyIngressError::route_sid_collision_limit(kSidAttempts));
}

Result<std::shared_ptr<const IngressRoute>, RouteLookupError> RouteRegistry::lookup(
    std::span<const std::string> sids) const {
  PoisonGuard guard(mutex_, poisoned_);
  if (guard.poisoned()) return Err(RouteLookupError::RegistryPoisoned);
  if (sids.empty() || routes_.empty()) return Err(RouteLookupError::NoRoute);
  std::shared_ptr<const IngressRoute> found;
  for (const std::string& sid : sids) {
    auto entry = routes_.find(sid);
    if (entry == routes_.end()) continue;
    // Any second naming, of another route or of the same one, is refused.
    if (found) return Err(RouteLookupError::AmbiguousRoute);
    // Copied under the lock, so the caller's reference outlives a later removal.
    found = entry->second;
  }
  if (!found) return Err(RouteLookupError::NoRoute);
  return found;
}

void RouteRegistry::remove(std::string_view sid, const std::shared_ptr<const IngressRoute>& route) {
  PoisonGuard guard(mutex_, poisoned_);
  if (guard.poisoned()) return;
  auto entry = routes_.find(sid);
  if (entry != routes_.end() && entry->second == route) routes_.erase(entry);
}

std::size_t RouteRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routes_.size();
}

void RouteRegistry::poison_for_testing() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

}  // namespace quillmere::windows::network
