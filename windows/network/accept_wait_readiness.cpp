// The wait for a listener's connections where the socket layer reports a
// listener's readiness as a level: Asio's readiness wait serves.
// (accept_wait_windows.cpp on Windows.)
#include "network-proxy/stream_io.h"
#include "windows/network/accept_wait.h"

namespace quillmere::windows::network {
namespace asio = boost::asio;
using asio::ip::tcp;

struct AcceptWait::State {
  tcp::acceptor* listener;
};

AcceptWait::AcceptWait(std::unique_ptr<State> state) : state_(std::move(state)) {}
AcceptWait::AcceptWait(AcceptWait&&) noexcept = default;
AcceptWait& AcceptWait::operator=(AcceptWait&&) noexcept = default;
AcceptWait::~AcceptWait() = default;

Result<AcceptWait, boost::system::error_code> AcceptWait::watch(tcp::acceptor& listener) {
  return AcceptWait(std::make_unique<State>(State{&listener}));
}

asio::awaitable<boost::system::error_code> AcceptWait::until_ready(const bool&) {
  auto [ec] =
      co_await state_->listener->async_wait(tcp::acceptor::wait_read, network_proxy::kAsTuple);
  co_return ec;
}

bool AcceptWait::adopt(win32::SOCKET) { return true; }

}  // namespace quillmere::windows::network
