// Thread handles and the cancellation of blocking calls.
#include "win32/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "win32/fault.h"
#include "win32/standin/file_host.h"
#include "win32/standin/thread_state.h"

namespace quillmere::win32 {
namespace standin {
namespace {

// The pseudo handle's object: whichever thread duplicates it gets its own.
class CurrentThreadObject final : public KernelObject {
 public:
  std::shared_ptr<KernelObject> real_object() const override {
    return std::make_shared<ThreadObject>(ThreadState::current());
  }
};

void drain(int fd) {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

ThreadState::ThreadState() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadState::~ThreadState() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

const std::shared_ptr<ThreadState>& ThreadState::current() {
  thread_local const std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
  return state;
}

bool ThreadState::cancel() {
  std::lock_guard lock(mutex_);
  if (!pending_) return false;
  if (!cancelled_) {
    cancelled_ = true;
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

BlockingCall::BlockingCall() : state_(*ThreadState::current()) {
  std::lock_guard lock(state_.mutex_);
  state_.pending_ = true;
  state_.cancelled_ = false;
}

BlockingCall::~BlockingCall() {
  std::lock_guard lock(state_.mutex_);
  state_.pending_ = false;
  state_.cancelled_ = false;
  drain(state_.wake_fd_);
}

Win32Result<short> BlockingCall::wait(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {state_.wake_fd_, POLLIN, 0}};
  while (true) {
    {
      std::lock_guard lock(state_.mutex_);
      if (state_.cancelled_) return Err(ERROR_OPERATION_ABORTED);
    }
    if (state_.wake_fd_ < 0) return Err(ERROR_NOT_ENOUGH_MEMORY);
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(error_from_errno(errno));
    if (fds[1].revents) continue;  // the check above reports it
    if (fds[0].revents) return fds[0].revents;
  }
}

}  // namespace standin

const Handle& GetCurrentThread() {
  static const Handle* thread = new Handle(
      Handle::pseudo(std::make_shared<standin::CurrentThreadObject>(), kCurrentThreadPseudoHandle));
  return *thread;
}

Win32Result<void> CancelSynchronousIo(const Handle& thread) {
  QM_WIN32_FAULT("CancelSynchronousIo");
  if (thread.object() == GetCurrentThread().object()) {
    // The caller itself is in no blocking call while it cancels.
    return standin::fail_void(ERROR_NOT_FOUND);
  }
  auto* object = dynamic_cast<standin::ThreadObject*>(thread.object());
  if (!object) return standin::fail_void(ERROR_INVALID_HANDLE);
  if (!object->state().cancel()) return standin::fail_void(ERROR_NOT_FOUND);
  return {};
}

}  // namespace quillmere::win32
