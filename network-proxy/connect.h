// Target authorisation and connect: every outbound connection of the
// gateway. The launch's effective network policy is asked three times: for
// the requested host before any lookup, for the resolved address list as a
// whole, and for each address right before the attempt to it. The lookup is
// bounded by dns_timeout and max_resolved_addresses, all attempts together
// by one connect_timeout shared out between the addresses.
//
//   NetworkTarget target = QM_TRY(parse_authority("example.com:443", false, 0));
//   auto stream = co_await connect_target(*gateway, target);  // tcp::socket or GatewayError
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "network-proxy/deadline.h"
#include "network-proxy/gateway.h"
#include "network-proxy/gateway_error.h"
#include "policy/error.h"
#include "policy/network.h"

namespace quillmere::network_proxy {

// The destination of one proxied connection.
struct NetworkTarget {
  std::string host;   // as the client wrote it; an IPv6 literal without brackets
  uint16_t port = 0;  // never 0 from parse_authority

  friend bool operator==(const NetworkTarget&, const NetworkTarget&) = default;
};

// A client's authority text as a target. User information is never
// accepted; a port text that is present but not a port (letters, above
// 65535) is refused rather than taken for no port; an empty port text (as
// in "host:") keeps the default, as RFC 3986 allows.
Result<NetworkTarget, GatewayError> parse_authority(std::string_view text, bool allow_default_port,
                                                    uint16_t default_port);
// "[host]:port" for an IPv6 literal, "host:port" otherwise, read back by
// parse_authority without a default port.
Result<NetworkTarget, GatewayError> format_host_port(std::string host, uint16_t port);
// The target as a socket address when its host is a plain IPv4 or IPv6
// literal (no zone).
std::optional<policy::SocketAddress> literal_socket_addr(const NetworkTarget& target);
// An IP literal in its standard text; else without trailing dots and with
// ASCII letters lower-cased.
std::string canonical_host(std::string_view host);
bool same_authority(const NetworkTarget& a, const NetworkTarget& b);

// The normalised host with the addresses, duplicates dropped (first
// occurrences kept in order). An IP-literal host must resolve to itself.
Result<policy::ResolvedTarget, policy::PolicyError> check_resolved_target(
    std::string_view host, std::vector<policy::SocketAddress> addresses);
Result<policy::ResolvedTarget, policy::PolicyError> check_resolved_target(
    const policy::ParsedHost& host, std::vector<policy::SocketAddress> addresses);

// Whether a host that is not a strict IP literal would still read as an
// address to a lenient resolver ("2130706433", "127.1", "0x7f.1"): its last
// label is all digits or begins with "0x". Such a host is never looked up.
bool looks_numeric(std::string_view host);

// One TCP connection attempt, its operations bound to the step whose
// deadline bounds it; tests give their own.
using TcpConnector =
    std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>>(
        const policy::SocketAddress& address, StepDeadline::Step& step)>;
// The runtime's asynchronous TCP connect.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>> system_connect(
    const policy::SocketAddress& address, StepDeadline::Step& step);

// The only entry for outbound connections. In every error naming a host and
// a port they are the target's as requested. The connect_timeout runs on
// the given step deadline (a connection's), or on one of its own.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, GatewayError>> connect_target(
    const Gateway& gateway, const NetworkTarget& target, StepDeadline& deadline);
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, GatewayError>> connect_target(
    const Gateway& gateway, const NetworkTarget& target);
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, GatewayError>> connect_target(
    const Gateway& gateway, const NetworkTarget& target, const TcpConnector& connect);

// The attempts, address by address, under one connect_timeout deadline;
// each attempt gets remaining / (addresses not yet tried). Called only
// inside connect_target's connect_timeout step, which alone bounds the
// last attempt.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, GatewayError>> connect_authorized(
    const Gateway& gateway, const NetworkTarget& target, const policy::ParsedHost& host,
    const policy::ResolvedTarget& resolved, const TcpConnector& connect, StepDeadline::Step& step);

}  // namespace quillmere::network_proxy
