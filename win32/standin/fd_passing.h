// Host descriptors sent along with a message on a local socket (SCM_RIGHTS),
// as the handle mailbox and the job watcher pass them. Both calls use
// system calls and the caller's buffers only, so the job watcher (a forked
// process that must not allocate) uses them too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace quillmere::win32::standin {

// sendmsg of `data` with `fds`, never raising SIGPIPE; the bytes sent or -1.
ssize_t send_with_fds(int socket, const void* data, std::size_t size, std::span<const int> fds);

// recvmsg into `data`; the descriptors that came along land in `fds`
// (close-on-exec; those beyond its size are closed) and `*fd_count`. The
// bytes received, 0 at the end, -1 on an error; a message cut short (larger
// than `size`) gives -1 with its descriptors closed.
ssize_t receive_with_fds(int socket, void* data, std::size_t size, std::span<int> fds,
                         std::size_t* fd_count);

// Whether the process at the other end of a connected local socket (for a
// listening socket: its creator) runs as this process's host user; handles
// pass only between those.
bool peer_is_same_user(int socket);

}  // namespace quillmere::win32::standin
