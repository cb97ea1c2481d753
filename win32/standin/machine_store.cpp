// The machine-state stores' file: reading, locking and durable replacement.
#include "win32/standin/machine_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "win32/fork_safe_mutex.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_root.h"

namespace quillmere::win32::standin {
namespace {

// The process's own serialisation, one mutex a store; the file lock orders
// processes (a flock is not exclusive between two threads of one process
// that open the lock file apart).
ForkSafeMutex g_stores_mutex;
auto& g_store_mutexes = *new std::map<std::string, ForkSafeMutex, std::less<>>();  // guarded

ForkSafeMutex& store_mutex(std::string_view name) {
  std::lock_guard lock(g_stores_mutex);
  auto found = g_store_mutexes.find(name);
  if (found == g_store_mutexes.end()) found = g_store_mutexes.try_emplace(std::string(name)).first;
  return found->second;
}

class StoreLock {
 public:
  static Win32Result<StoreLock> take(std::string_view name) {
    QM_ASSIGN_OR_RETURN(auto path, machine_state_path(std::string(name) + ".lock"));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(error_from_errno(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int error = errno;
        ::close(fd);
        return Err(error_from_errno(error));
      }
    }
    return StoreLock(fd);
  }
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~StoreLock() {
    if (fd_ < 0) return;
    // Released before the close: a fork's copy of the descriptor would keep the lock for the
    // child's life.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

Win32Result<std::string> read_machine_store(std::string_view name) {
  QM_ASSIGN_OR_RETURN(auto path, machine_state_path(std::string(name)));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Err(error_from_errno(errno));
  }
  // Read at its size in one call (a store is replaced whole, never
  // grown in place), and up to its end whatever the size said.
  struct stat st;
  std::string content(::fstat(fd, &st) == 0 && st.st_size > 0 ? std::size_t(st.st_size) + 1 : 8192,
                      '\0');
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return Err(error_from_errno(error));
    }
    if (n == 0) break;
    used += std::size_t(n);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

Win32Result<void> update_machine_store(std::string_view name,
                                       FunctionRef<Win32Result<bool>(std::string&)> change) {
  std::lock_guard guard(store_mutex(name));
  QM_ASSIGN_OR_RETURN(auto lock, StoreLock::take(name));
  QM_ASSIGN_OR_RETURN(std::string content, read_machine_store(name));
  QM_ASSIGN_OR_RETURN(bool changed, change(content));
  if (!changed) return {};
  QM_ASSIGN_OR_RETURN(auto path, machine_state_path(std::string(name)));
  return write_machine_file(path, content);
}

}  // namespace quillmere::win32::standin
