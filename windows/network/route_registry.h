// The routes of one shared ingress: which launch a loopback connection
// belongs to. Each launch registers one route under a fresh random route
// SID, which the runner adds to the restricting SIDs of the command's token;
// the restricting SIDs of a connecting process then name exactly one route.
//
//   RouteRegistry routes;
//   std::string sid = QM_TRY(routes.register_route(IngressRoute::for_gateway(gateway)));
//   auto route = routes.lookup(restricting_sids);  // or NoRoute / AmbiguousRoute
//   routes.remove(sid, route);                     // when the launch ends
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "network-proxy/gateway.h"
#include "win32/error.h"
#include "windows/network/ingress_error.h"

namespace quillmere::windows::network {

using network_proxy::Gateway;
using network_proxy::IngressKey;

// What the ingress needs of one launch. Shared by reference counting, so a
// connection that found the route keeps it after the route is removed.
struct IngressRoute {
  IngressKey ingress_key;  // a copy of the gateway's
  std::shared_ptr<const Gateway> gateway;
  policy::TimeoutDuration handshake_timeout;
  policy::TimeoutDuration relay_idle_timeout;

  static std::shared_ptr<const IngressRoute> for_gateway(std::shared_ptr<const Gateway> gateway);
};

// A lookup that gives no route; the connection is then ended.
enum class RouteLookupError : uint8_t { RegistryPoisoned, NoRoute, AmbiguousRoute };
std::string_view name_of(RouteLookupError error);

// "S-1-5-21-{}-{}-{}-{}": four little-endian 32-bit numbers of 16 random
// bytes, in decimal. Shaped like a domain account SID, naming no account.
std::string format_route_sid(std::span<const uint8_t, 16> bytes);

class RouteRegistry {
 public:
  // Fills the buffer with random bytes; ProcessPrng unless a test says.
  using RandomSource = std::function<win32::Win32Result<void>(std::span<uint8_t>)>;
  static constexpr uint64_t kSidAttempts = 64;

  RouteRegistry();
  explicit RouteRegistry(RandomSource random);

  // The new route SID, or RouteRegistryPoisoned, RouteSidGeneration (no
  // retry after a failed draw) or RouteSidCollisionLimit (64 SIDs all
  // taken).
  Result<std::string, ProxyIngressError> register_route(std::shared_ptr<const IngressRoute> route);
  // The one route named by the SIDs (the restricting SIDs of a process in
  // token order), compared as exact text. A second SID naming any route,
  // or the same SID twice, makes the lookup ambiguous.
  Result<std::shared_ptr<const IngressRoute>, RouteLookupError> lookup(
      std::span<const std::string> sids) const;
  // Removes the entry only if it still holds this very route object.
  void remove(std::string_view sid, const std::shared_ptr<const IngressRoute>& route);

  std::size_t size() const;
  // As if a holder of the lock had failed midway; later calls see a
  // poisoned registry.
  void poison_for_testing();

 private:
  RandomSource random_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::map<std::string, std::shared_ptr<const IngressRoute>, std::less<>> routes_;
};

}  // namespace quillmere::windows::network
