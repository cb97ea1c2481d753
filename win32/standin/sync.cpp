// Named mutexes across the processes of a machine, on byte-range locks of one
// host file per name ("<machine root>/mutex-<digest of the name>"), which end
// with their process as a Windows owner's hold does:
//   byte 0  held shared by every process that has the mutex open: the mutex
//           exists while anyone holds it;
//   byte 1  held exclusively by the process whose thread owns the mutex;
//   byte 2  held while a process creates or opens the mutex, so that two
//           creators agree on which of them made it.
// The file's first byte says whether the mutex is owned ('1') or released
// ('0'); an owner that finds '1' took it from an owner that ended without
// releasing it: the wait is WAIT_ABANDONED. Within a process all handles of
// one name share one state, which knows the owner thread and its count.
#include "win32/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/native_string.h"
#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/fork_safe_mutex.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/ofd_lock.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr off_t kCreationByte = 2;

// One byte's lock; false when another open holds it.
Win32Result<bool> lock_byte(int fd, off_t byte, short type, bool wait) {
  if (set_lock(fd, type, byte, 1, wait) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return Err(error_from_errno(errno));
}

Win32Result<void> mark(int fd, char state) {
  while (::pwrite(fd, &state, 1, 0) != 1) {
    if (errno != EINTR) return Err(error_from_errno(errno));
  }
  return {};
}

bool marked_owned(int fd) {
  char state = '0';
  return ::pread(fd, &state, 1, 0) == 1 && state == '1';
}

class MutexState {
 public:
  explicit MutexState(int fd) : fd_(fd) {}
  ~MutexState() {
    if (fd_ >= 0) ::close(fd_);  // drops this process's locks; a held mark stays
  }
  MutexState(const MutexState&) = delete;
  MutexState& operator=(const MutexState&) = delete;

  // Ownership for the calling thread from its creation.
  Win32Result<void> take_at_creation() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
      QM_ASSIGN_OR_RETURN(bool locked, lock_byte(fd_, kOwnerByte, F_WRLCK, false));
      if (!locked) return Err(ERROR_INVALID_HANDLE);  // cannot be: nobody else had it open
      QM_RETURN_IF_ERROR(mark(fd_, '1'));
    }
    owner_ = std::this_thread::get_id();
    count_ = 1;
    return {};
  }

  Win32Result<DWORD> wait(DWORD timeout_ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = timeout_ms == INFINITE ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(mutex_);
    auto self = std::this_thread::get_id();
    if (owner_ == self) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    while (true) {
      while (owner_) {
        if (Clock::now() >= deadline) return WAIT_TIMEOUT;
        if (deadline == Clock::time_point::max()) {
          released_.wait(lock);
        } else {
          released_.wait_until(lock, deadline);
        }
      }
      bool abandoned = false;
      if (fd_ >= 0) {
        QM_ASSIGN_OR_RETURN(bool locked, lock_byte(fd_, kOwnerByte, F_WRLCK, false));
        if (!locked) {
          // Another process owns it: look again shortly.
          auto now = Clock::now();
          if (now >= deadline) return WAIT_TIMEOUT;
          auto pause = std::min<Clock::duration>(std::chrono::milliseconds(2), deadline - now);
          lock.unlock();
          std::this_thread::sleep_for(pause);
          lock.lock();
          continue;
        }
        abandoned = marked_owned(fd_);
        QM_RETURN_IF_ERROR(mark(fd_, '1'));
      }
      owner_ = self;
      count_ = 1;
      return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
  }

  Win32Result<void> release() {
    std::lock_guard lock(mutex_);
    if (owner_ != std::this_thread::get_id()) return Err(ERROR_NOT_OWNER);
    if (--count_ > 0) return {};
    if (fd_ >= 0) {
      QM_RETURN_IF_ERROR(mark(fd_, '0'));
      QM_RETURN_IF_ERROR(lock_byte(fd_, kOwnerByte, F_UNLCK, false));
    }
    owner_.reset();
    released_.notify_one();
    return {};
  }

 private:
  int fd_;  // -1: an unnamed mutex
  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::thread::id> owner_;
  unsigned count_ = 0;
};

class MutexObject final : public KernelObject {
 public:
  explicit MutexObject(std::shared_ptr<MutexState> state) : state_(std::move(state)) {}
  Win32Result<DWORD> wait(DWORD timeout_ms) override { return state_->wait(timeout_ms); }
  MutexState& state() { return *state_; }

 private:
  std::shared_ptr<MutexState> state_;
};

// The states of the named mutexes this process has open, by host file.
ForkSafeMutex g_names_mutex;
std::map<std::string, std::weak_ptr<MutexState>>& open_names() {
  static auto* names = new std::map<std::string, std::weak_ptr<MutexState>>();
  return *names;
}

struct Opened {
  std::shared_ptr<MutexState> state;
  bool created;
};

// The host descriptor of the name's file holding the presence byte, and
// whether this open made the mutex.
Win32Result<Opened> open_named(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(error_from_errno(errno));
  auto state = std::make_shared<MutexState>(fd);  // owns fd from here
  QM_RETURN_IF_ERROR(lock_byte(fd, kCreationByte, F_WRLCK, true));
  QM_ASSIGN_OR_RETURN(bool alone, lock_byte(fd, kPresenceByte, F_WRLCK, false));
  if (alone) QM_RETURN_IF_ERROR(mark(fd, '0'));  // a new mutex: no owner before it
  QM_RETURN_IF_ERROR(lock_byte(fd, kPresenceByte, F_RDLCK, true));
  QM_RETURN_IF_ERROR(lock_byte(fd, kCreationByte, F_UNLCK, false));
  return Opened{std::move(state), alone};
}

}  // namespace
}  // namespace standin

Win32Result<Handle> CreateMutexW(const SecurityAttributes* security, bool initial_owner,
                                 std::u16string_view name) {
  QM_WIN32_FAULT("CreateMutexW");
  (void)security;
  auto run = [&]() -> Win32Result<Handle> {
    standin::Opened opened;
    if (name.empty()) {
      opened = {std::make_shared<standin::MutexState>(-1), true};
    } else {
      QM_ASSIGN_OR_RETURN(
          auto path, standin::machine_state_path("mutex-" + sha256_hex(utf16_to_utf8_lossy(name))));
      std::lock_guard lock(standin::g_names_mutex);
      auto& names = standin::open_names();
      std::erase_if(
          names, [&](const auto& entry) { return entry.first != path && entry.second.expired(); });
      if (auto existing = names[path].lock()) {
        opened = {std::move(existing), false};
      } else {
        QM_ASSIGN_OR_RETURN(opened, standin::open_named(path));
        names[path] = opened.state;
      }
    }
    if (opened.created && initial_owner) QM_RETURN_IF_ERROR(opened.state->take_at_creation());
    SetLastError(opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return Handle(std::make_shared<standin::MutexObject>(std::move(opened.state)));
  };
  auto result = run();
  if (!result) SetLastError(result.error());
  return result;
}

Win32Result<void> ReleaseMutex(const Handle& mutex) {
  QM_WIN32_FAULT("ReleaseMutex");
  auto* object = dynamic_cast<standin::MutexObject*>(mutex.object());
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Err(ERROR_INVALID_HANDLE);
  }
  auto result = object->state().release();
  if (!result) SetLastError(result.error());
  return result;
}

}  // namespace quillmere::win32
