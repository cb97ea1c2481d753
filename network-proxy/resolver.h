// Name resolution of the gateway. A launch's gateway owns one Resolver; the
// system one (build_system_resolver) is c-ares configured from the
// machine's resolver settings, and tests put a fake in its place.
//
// Names are looked up exactly as given: the search list is never applied,
// since the policy judged the name as the client wrote it, and `secret`
// must not become `secret.corp.example` behind a rule that denies the
// latter. The hosts file is still read.
//
//   auto resolver = build_system_resolver();                    // or an IoError
//   auto addresses = co_await resolve_host(**resolver, "example.com", 443);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "network-proxy/io_error.h"
#include "network-proxy/resolver_error.h"
#include "policy/ip_address.h"

namespace quillmere::network_proxy {

using SocketAddresses = std::vector<policy::SocketAddress>;

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The IPv4 and IPv6 addresses of a name in answer order, each as a socket
  // address with `port`; an answer without address records is an empty
  // list. Runs on the caller's executor and may be abandoned (cancelled)
  // at any point.
  virtual boost::asio::awaitable<Result<SocketAddresses, ResolverError>> lookup(std::string host,
                                                                                uint16_t port) = 0;
};

// What a resolver is built from. The default is the system's settings
// throughout; tests name their own loopback server and search list.
struct ResolverSettings {
  // "address:port" servers in place of the system's.
  std::vector<std::string> servers;
  // The resolver's own per-query timeout and attempts, in place of its
  // defaults.
  std::optional<int> query_timeout_ms;
  std::optional<int> query_attempts;
};

// The system resolver with the resolver's defaults (and no search list).
// An I/O error of kind Other, caused by the resolver's error, when the
// settings cannot be read or the resolver cannot be built.
Result<std::shared_ptr<Resolver>, IoError> build_system_resolver();
Result<std::shared_ptr<Resolver>, IoError> build_resolver(const ResolverSettings& settings);

// The addresses of a host for `port`. An IP literal (an IPv6 zone
// allowed) yields its one address without a query; a lookup failure is an
// I/O error of kind Other caused by the resolver's error.
boost::asio::awaitable<Result<SocketAddresses, IoError>> resolve_host(Resolver& resolver,
                                                                      std::string host,
                                                                      uint16_t port);

}  // namespace quillmere::network_proxy
