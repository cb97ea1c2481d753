/*
 * Carries one message and up to eight open descriptors across a local socket, with the ancillary
 * data held in stack buffers. The sender packs the descriptors into a single SCM_RIGHTS record,
 * and the receiver unpacks them as new descriptors that its caller must close. A truncated receive
 * leaves the caller none of them.
 */
#include "win32/standin/fd_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmere::win32::standin {
namespace {

constexpr std::size_t kMaxFds = 8;

}  // namespace

ssize_t send_with_fds(int socket, const void* data, std::size_t size, std::span<const int> fds) {
  // The control buffer is sized for kMaxFds, so a longer list would overrun it; errno is not set
  // on this path.
  if (fds.size() > kMaxFds) return -1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  struct iovec io{const_cast<void*>(data), size};
  struct msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

ssize_t receive_with_fds(int socket, void* data, std::size_t size, std::span<int> fds,
                         std::size_t* fd_count) {
  *fd_count = 0;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  struct iovec io{data, size};
  struct msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the aligned header alone; with two descriptors the rest is 8 bytes, giving a
    // count of 2.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // The kernel has already installed this descriptor in the process, so one that does not fit
      // must be closed or it leaks.
      if (*fd_count < fds.size()) {
        fds[(*fd_count)++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    for (std::size_t i = 0; i < *fd_count; ++i) ::close(fds[i]);
    *fd_count = 0;
    return -1;
  }
  return n;
}

bool peer_is_same_user(int socket) {
  struct ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

}  // namespace quillmere::win32::standin
