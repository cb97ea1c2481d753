// Anonymous pipes, the data calls on every pipe end, and the standard
// handles.
#include "win32/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "win32/fault.h"
#include "win32/standin/clock.h"
#include "win32/standin/file_host.h"
#include "win32/standin/handle_table.h"
#include "win32/standin/pipe_object.h"
#include "win32/standin/thread_state.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr ACCESS_MASK kReadEndAccess = FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES;
constexpr ACCESS_MASK kWriteEndAccess = FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;
constexpr std::size_t kMaxTransfer = 0x7FFFF000;

// A write to a host pipe whose reader is gone raises SIGPIPE on the writing
// thread. It is held back for this write and taken away again, so that the
// call only fails and the process's own handling of the signal stays as it
// is, in every program that uses the layer.
ssize_t write_without_signal(int fd, const void* data, std::size_t size) {
  sigset_t pipe_signal, previous, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int error = errno;
  if (n < 0 && error == EPIPE && !already_pending) {
    timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// What a write to a host pipe can hand over without blocking.
std::size_t room_in_pipe(int fd) {
  int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  int used = 0;
  if (capacity <= 0 || ::ioctl(fd, FIONREAD, &used) != 0) return PIPE_BUF;
  return capacity > used ? std::size_t(capacity - used) : 0;
}

Win32Result<int> readable_fd(PipeEnd& pipe) {
  if (!(pipe.granted_access() & FILE_READ_DATA)) return Err(ERROR_ACCESS_DENIED);
  return pipe.data_fd();
}

Win32Result<Handle> std_handle_of(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Handle();  // the process has no such stream
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Err(error_from_errno(errno));
  struct stat st;
  if (::fstat(copy, &st) != 0) {
    DWORD code = error_from_errno(errno);
    ::close(copy);
    return Err(code);
  }
  int mode = flags & O_ACCMODE;
  bool is_socket = S_ISSOCK(st.st_mode);
  ACCESS_MASK access = (mode == O_RDONLY || mode == O_RDWR || is_socket ? kReadEndAccess : 0) |
                       (mode == O_WRONLY || mode == O_RDWR || is_socket ? kWriteEndAccess : 0);
  if (is_socket || S_ISFIFO(st.st_mode)) {
    auto descriptor = new_kernel_object_descriptor(std::nullopt, kFileGenericMapping);
    if (!descriptor) {
      ::close(copy);
      return Err(descriptor.error());
    }
    return Handle(std::make_shared<AnonymousPipeEnd>(
        copy, access, is_socket, std::make_shared<LocalDescriptor>(std::move(*descriptor))));
  }
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return Handle(
      std::make_shared<FileObject>(copy, access, kShareAll, identity_of(st), S_ISDIR(st.st_mode)));
}

}  // namespace

AnonymousPipeEnd::AnonymousPipeEnd(int fd, ACCESS_MASK access, bool is_socket,
                                   std::shared_ptr<LocalDescriptor> descriptor)
    : PipeEnd(access), fd_(fd), is_socket_(is_socket), descriptor_(std::move(descriptor)) {}

AnonymousPipeEnd::~AnonymousPipeEnd() { ::close(fd_); }

Win32Result<ObjectTransfer> AnonymousPipeEnd::transfer() const {
  return ObjectTransfer{
      "anonymous-pipe", {fd_}, std::to_string(granted_access()) + " " + (is_socket_ ? "1" : "0")};
}

Win32Result<std::shared_ptr<KernelObject>> import_anonymous_pipe(std::vector<int> fds,
                                                                 const std::string& state) {
  ACCESS_MASK access = 0;
  int socket = 0;
  auto descriptor = new_kernel_object_descriptor(std::nullopt, kFileGenericMapping);
  if (fds.size() != 1 || std::sscanf(state.c_str(), "%u %d", &access, &socket) != 2 ||
      !descriptor) {
    for (int fd : fds) ::close(fd);
    return Err(ERROR_INVALID_HANDLE);
  }
  return std::shared_ptr<KernelObject>(std::make_shared<AnonymousPipeEnd>(
      fds[0], access, socket != 0, std::make_shared<LocalDescriptor>(std::move(*descriptor))));
}

PipeEnd* pipe_end(const Handle& handle) { return dynamic_cast<PipeEnd*>(handle.object()); }

Win32Result<DWORD> read_pipe(PipeEnd& pipe, std::span<std::uint8_t> buffer) {
  QM_ASSIGN_OR_RETURN(int fd, readable_fd(pipe));
  if (buffer.empty()) return DWORD{0};
  std::size_t wanted = std::min(buffer.size(), kMaxTransfer);
  BlockingCall call;
  while (true) {
    QM_RETURN_IF_ERROR(call.wait(fd, POLLIN));
    ssize_t n = pipe.is_socket() ? ::recv(fd, buffer.data(), wanted, MSG_DONTWAIT)
                                 : ::read(fd, buffer.data(), wanted);
    if (n >= 0) return static_cast<DWORD>(n);
    // A peer that closed with bytes unread ends the stream as well.
    if (errno == ECONNRESET) return DWORD{0};
    if (errno != EINTR && errno != EAGAIN) return Err(error_from_errno(errno));
  }
}

Win32Result<DWORD> write_pipe(PipeEnd& pipe, std::span<const std::uint8_t> data) {
  if (!(pipe.granted_access() & FILE_WRITE_DATA)) return Err(ERROR_ACCESS_DENIED);
  QM_ASSIGN_OR_RETURN(int fd, pipe.data_fd());
  if (data.empty()) return DWORD{0};
  std::size_t size = std::min(data.size(), kMaxTransfer);
  BlockingCall call;
  while (true) {
    if (pipe.no_wait()) {
      pollfd watched{fd, POLLOUT, 0};
      if (::poll(&watched, 1, 0) == 0) return DWORD{0};
    } else {
      QM_RETURN_IF_ERROR(call.wait(fd, POLLOUT));
    }
    ssize_t n;
    if (pipe.is_socket()) {
      n = ::send(fd, data.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // Ready with no room counted: a slot is free, or the reader is gone
      // and the write fails at once.
      std::size_t room = std::clamp<std::size_t>(room_in_pipe(fd), 1, size);
      n = write_without_signal(fd, data.data(), room);
    }
    if (n >= 0) return static_cast<DWORD>(n);
    if (errno == EPIPE || errno == ECONNRESET) return Err(ERROR_NO_DATA);
    if (errno == EAGAIN && pipe.no_wait()) return DWORD{0};
    if (errno != EINTR && errno != EAGAIN) return Err(error_from_errno(errno));
  }
}

}  // namespace standin

using standin::fail;

Win32Result<PipeEnds> CreatePipe(const SecurityAttributes* security, DWORD size) {
  QM_WIN32_FAULT("CreatePipe");
  auto descriptor =
      standin::new_kernel_object_descriptor(standin::descriptor_of(security), kFileGenericMapping);
  if (!descriptor) return fail<PipeEnds>(descriptor.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail<PipeEnds>(standin::error_from_errno(errno));
  if (size > 0)
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<DWORD>(size, 1 << 20)));
  auto shared = std::make_shared<standin::LocalDescriptor>(std::move(*descriptor));
  PipeEnds ends;
  ends.read = Handle(
      std::make_shared<standin::AnonymousPipeEnd>(fds[0], standin::kReadEndAccess, false, shared));
  ends.write = Handle(
      std::make_shared<standin::AnonymousPipeEnd>(fds[1], standin::kWriteEndAccess, false, shared));
  if (security && security->inherit_handle) {
    for (const Handle* end : {&ends.read, &ends.write})
      (void)SetHandleInformation(*end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return ends;
}

Win32Result<void> SetNamedPipeHandleState(const Handle& handle, DWORD mode) {
  QM_WIN32_FAULT("SetNamedPipeHandleState");
  standin::PipeEnd* pipe = standin::pipe_end(handle);
  if (!pipe) return standin::fail_void(ERROR_INVALID_HANDLE);
  if (mode != PIPE_WAIT && mode != PIPE_NOWAIT) return standin::fail_void(ERROR_INVALID_PARAMETER);
  pipe->set_no_wait(mode == PIPE_NOWAIT);
  return {};
}

Win32Result<DWORD> PeekNamedPipe(const Handle& handle) {
  QM_WIN32_FAULT("PeekNamedPipe");
  standin::PipeEnd* pipe = standin::pipe_end(handle);
  if (!pipe) return fail<DWORD>(ERROR_INVALID_HANDLE);
  auto fd = standin::readable_fd(*pipe);
  // A peek needs a connected or closing pipe: a server end still listening
  // is in no state for it, where a read there says it is listening.
  if (!fd) return fail<DWORD>(fd.error() == ERROR_PIPE_LISTENING ? ERROR_BAD_PIPE : fd.error());
  // The end is looked at before the count: a writer that writes its last
  // bytes and goes between the two is then seen with its bytes, not as a
  // broken pipe with its bytes lost.
  pollfd poll_fd{*fd, POLLIN | POLLRDHUP, 0};
  bool ended = ::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLHUP | POLLRDHUP | POLLERR));
  int available = 0;
  if (::ioctl(*fd, FIONREAD, &available) != 0) {
    return fail<DWORD>(standin::error_from_errno(errno));
  }
  if (available > 0) return static_cast<DWORD>(available);
  // Nothing waiting: the writing end gone is the end, not "0 bytes".
  if (ended) return fail<DWORD>(ERROR_BROKEN_PIPE);
  return DWORD{0};
}

void wait_for_pipe_data(const Handle& handle, DWORD milliseconds) {
  standin::PipeEnd* pipe = standin::pipe_end(handle);
  auto fd = pipe ? standin::readable_fd(*pipe) : Win32Result<int>(Err(DWORD{ERROR_INVALID_HANDLE}));
  pollfd poll_fd{fd ? *fd : -1, POLLIN | POLLRDHUP, 0};
  // A fixed test clock only moves by sleeps: nothing is waited for in real
  // time, as a sleep under it does not wait either.
  if (!fd || standin::test_clock_fixed()) {
    if (!fd || ::poll(&poll_fd, 1, 0) <= 0) Sleep(milliseconds);
    return;
  }
  // An interruption ends the pause early, which the caller allows for.
  (void)::poll(&poll_fd, 1, static_cast<int>(std::min<DWORD>(milliseconds, INT32_MAX)));
}

Win32Result<Handle> GetStdHandle(DWORD std_handle) {
  QM_WIN32_FAULT("GetStdHandle");
  int fd = std_handle == STD_INPUT_HANDLE    ? 0
           : std_handle == STD_OUTPUT_HANDLE ? 1
           : std_handle == STD_ERROR_HANDLE  ? 2
                                             : -1;
  if (fd < 0) return fail<Handle>(ERROR_INVALID_PARAMETER);
  auto handle = standin::std_handle_of(fd);
  if (!handle) return fail<Handle>(handle.error());
  return std::move(*handle);
}

}  // namespace quillmere::win32
