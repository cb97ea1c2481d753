// A gateway's connect on Windows, which never finishes a non-blocking
// connect when first asked, and reports a failed one only in select's
// exception set ("connection attempt failed",
// https://learn.microsoft.com/en-us/windows/win32/api/winsock2/nf-winsock2-select),
// which a wait for writability never watches: a refused address would be
// seen only at its deadline. The runtime's own connect completes on the
// failure too. (connect_posix.cpp elsewhere.)
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network-proxy/connect_platform.h"

namespace quillmere::network_proxy {
namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<boost::system::error_code> connect_open_socket(tcp::socket& socket,
                                                               const tcp::endpoint& at,
                                                               StepDeadline::Step& step) {
  boost::system::error_code ec;
  co_await socket.async_connect(at, step.bind(asio::redirect_error(asio::use_awaitable, ec)));
  co_return ec;
}

}  // namespace quillmere::network_proxy
