// Clients on sockets of the host's own, outside the layer, for the tests
// of what the product's listeners do with them: Winsock's on Windows, the
// host's sockets elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/testing/platform.h"
#ifdef _WIN32
#include "win32/windows_sdk.h"
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillmere::win32::testing {

// A blocking client connected to a loopback port, whose reads give up
// after a while and whose close resets the connection.
class ResettingClient {
 public:
  explicit ResettingClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
#ifdef _WIN32
    ::DWORD wait = 2000;
    const char* timeout = reinterpret_cast<const char*>(&wait);
#else
    ::timeval wait{2, 0};
    const ::timeval* timeout = &wait;
#endif
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, timeout, sizeof wait);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, timeout, sizeof wait);
    ::sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<::sockaddr*>(&to), sizeof to) == 0;
  }
  ResettingClient(const ResettingClient&) = delete;
  ResettingClient& operator=(const ResettingClient&) = delete;
  ~ResettingClient() {
    ::linger reset{1, 0};
#ifdef _WIN32
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                       sizeof reset);
    (void)::closesocket(fd_);
#else
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    (void)::close(fd_);
#endif
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
      const int n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
      ::ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One read: what arrived, empty at the end, an error or the time limit.
  std::string receive() {
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads until `until` has arrived or the stream ends.
  std::string receive_until(std::string_view until) {
    std::string out;
    while (out.find(until) == std::string::npos) {
      std::string more = receive();
      if (more.empty()) break;
      out += more;
    }
    return out;
  }

 private:
#ifdef _WIN32
  ::SOCKET fd_;
#else
  int fd_;
#endif
  bool connected_ = false;
};

// Clients that all begin to connect at once to a loopback port, each a
// nonblocking socket, for a test of a listener's queue: how many have
// connected, and for how many the kernel had to send its connect again.
// Only Linux counts those resends (TCP_INFO); elsewhere kCountsResends is
// false and a burst holds no clients.
class ClientBurst {
 public:
  static constexpr bool kCountsResends = kOnStandIn;

  ClientBurst(std::uint16_t port, int clients) {
#ifdef _WIN32
    (void)port;
    (void)clients;
#else
    for (int i = 0; i < clients; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      ::sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<::sockaddr*>(&to), sizeof to);
      clients_.push_back({fd, POLLOUT, 0});
    }
#endif
  }
  ClientBurst(const ClientBurst&) = delete;
  ClientBurst& operator=(const ClientBurst&) = delete;
  ~ClientBurst() {
#ifndef _WIN32
    for (::pollfd& client : clients_) (void)::close(client.fd);
#endif
  }

  // The clients whose connect began.
  int size() const { return static_cast<int>(clients_.size()); }

  // Waits up to `wait` for more connects to complete; how many have so
  // far, or nothing when the wait failed.
  std::optional<int> connected(std::chrono::milliseconds wait) {
#ifdef _WIN32
    (void)wait;
    return std::nullopt;
#else
    if (::poll(clients_.data(), clients_.size(), static_cast<int>(wait.count())) < 0) {
      return std::nullopt;
    }
    for (::pollfd& client : clients_) {
      if (client.revents & POLLOUT) {
        ++connected_;
        client.events = 0;
      }
      client.revents = 0;
    }
    return connected_;
#endif
  }

  // The clients whose connect the kernel sent more than once.
  int resent() const {
    int resent = 0;
#ifndef _WIN32
    for (const ::pollfd& client : clients_) {
      ::tcp_info info{};
      ::socklen_t size = sizeof info;
      if (::getsockopt(client.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
          info.tcpi_total_retrans > 0)
        ++resent;
    }
#endif
    return resent;
  }

 private:
#ifndef _WIN32
  std::vector<::pollfd> clients_;
#else
  std::vector<int> clients_;
#endif
  int connected_ = 0;
};

}  // namespace quillmere::win32::testing
