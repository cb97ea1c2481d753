// The address form of a resolver's answer, shared by both resolvers.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "policy/ip_address.h"

namespace quillmere::network_proxy::detail {

// The endpoint's address with the endpoint's port; an IPv6 answer carries no
// flow information or scope.
policy::SocketAddress socket_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillmere::network_proxy::detail
