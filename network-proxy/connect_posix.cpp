// A gateway's connect where the socket layer finishes a connect when asked:
// a connect the system has finished by the time it is asked, as it has on
// loopback, is taken at once; one still under way is awaited as the socket
// becomes writable. The runtime's own connect always waits for its poller,
// a round through it per connection and a change of the socket's
// registration on the way. (connect_windows.cpp on Windows.)
#include <boost/asio/detail/socket_ops.hpp>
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
  namespace ops = asio::detail::socket_ops;
  ops::connect(socket.native_handle(), at.data(), at.size(), ec);
  if (ec == asio::error::in_progress || ec == asio::error::would_block) {
    ec = {};
    // A wake that finds it still under way waits again.
    while (!ops::non_blocking_connect(socket.native_handle(), ec)) {
      co_await socket.async_wait(tcp::socket::wait_write,
                                 step.bind(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) break;
    }
  }
  co_return ec;
}

}  // namespace quillmere::network_proxy
