// What both resolvers share (resolver_cares.cpp, resolver_windows.cpp): the
// literal shortcut of resolve_host and the form of an answer's addresses.
#include "network-proxy/resolver.h"

#include "network-proxy/resolver_answer.h"
#include "policy/domain_pattern.h"

namespace quillmere::network_proxy {
namespace asio = boost::asio;

policy::SocketAddress detail::socket_address_of(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return policy::SocketAddress::v4(policy::IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]),
                                     endpoint.port());
  }
  // Only a non-IPv4 address gets here; to_v6 throws for an IPv4 one.
  asio::ip::address_v6 v6 = address.to_v6();
  std::array<uint8_t, 16> octets{};
  auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), octets.begin());
  // Answers carry no flow information or scope.
  return policy::SocketAddress::v6(policy::IpAddress::v6(octets), endpoint.port());
}

// Empty settings override nothing, so servers, timeout and attempts keep their defaults.
Result<std::shared_ptr<Resolver>, IoError> build_system_resolver() { return build_resolver({}); }

// The host is taken by value so that it lives in the coroutine's frame; the resolver is a
// reference and must outlive the wait.
asio::awaitable<Result<SocketAddresses, IoError>> resolve_host(Resolver& resolver, std::string host,
                                                               uint16_t port) {
  // Literals are settled before the resolver is touched.
  if (std::optional<policy::IpAddress> literal = policy::parse_ip_literal(host)) {
    policy::SocketAddress address = literal->is_v4() ? policy::SocketAddress::v4(*literal, port)
                                                     : policy::SocketAddress::v6(*literal, port);
    co_return SocketAddresses{address};
  }
  // An empty list is a success here and is passed on as such, so callers must be ready for no
  // addresses.
  Result<SocketAddresses, ResolverError> answer = co_await resolver.lookup(std::move(host), port);
  if (!answer) co_return Err(resolver_error_to_io(std::move(answer).error()));
  co_return std::move(answer).value();
}

}  // namespace quillmere::network_proxy
