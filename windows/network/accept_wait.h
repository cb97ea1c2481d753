// An accept loop's wait for its listener's connections, which each platform
// makes its own way: accept_wait_readiness.cpp, Asio's readiness wait, or
// accept_wait_windows.cpp on Windows, the listener's FD_ACCEPT event (the
// build takes one).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "win32/net.h"

namespace quillmere::windows::network {

class AcceptWait {
 public:
  // Watches `listener`, which outlives the wait; an error is the listener's.
  static Result<AcceptWait, boost::system::error_code> watch(
      boost::asio::ip::tcp::acceptor& listener);

  AcceptWait(AcceptWait&&) noexcept;
  AcceptWait& operator=(AcceptWait&&) noexcept;
  ~AcceptWait();

  // Returns when a connection may be waiting, or when `stop` is set, or
  // with the listener's failure. The task's abort ends it too.
  boost::asio::awaitable<boost::system::error_code> until_ready(const bool& stop);

  // Readies a connection the listener gave for Asio's I/O; false when that
  // failed (the caller closes it).
  bool adopt(win32::SOCKET accepted);

 private:
  struct State;
  explicit AcceptWait(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::windows::network
