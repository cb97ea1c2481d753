// The connect of a gateway's socket, which each platform makes its own way:
// connect_posix.cpp, or connect_windows.cpp on Windows (the build takes one).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "network-proxy/deadline.h"

namespace quillmere::network_proxy {

// Connects `socket`, open and non-blocking, to `at`, within `step`.
boost::asio::awaitable<boost::system::error_code> connect_open_socket(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& at,
    StepDeadline::Step& step);

}  // namespace quillmere::network_proxy
