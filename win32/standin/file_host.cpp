// The shared steps of the file calls on the host.
#include "win32/standin/file_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "win32/fork_safe_mutex.h"

namespace quillmere::win32::standin {
namespace {

FileTime to_file_time(const struct timespec& time) {
  std::int64_t ticks = static_cast<std::int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100;
  std::int64_t value = ticks + static_cast<std::int64_t>(116444736000000000ull);
  return value < 0 ? 0 : static_cast<FileTime>(value);
}

FileTime to_file_time(const struct statx_timestamp& time) {
  struct timespec spec{static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
  return to_file_time(spec);
}

}  // namespace

DWORD error_from_errno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EBUSY:
      return ERROR_BUSY;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EAGAIN:
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD wsa_error_from_errno(int error) {
  static constexpr std::pair<int, DWORD> kTable[] = {
      {EINTR, WSAEINTR},
      {EACCES, WSAEACCES},
      {EPERM, WSAEACCES},
      {EFAULT, WSAEFAULT},
      {EINVAL, WSAEINVAL},
      {EMFILE, WSAEMFILE},
      {ENFILE, WSAEMFILE},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect under way
      {EALREADY, WSAEALREADY},
      {EBADF, WSAENOTSOCK},
      {ENOTSOCK, WSAENOTSOCK},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
      {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {ENOBUFS, WSAENOBUFS},
      {ENOMEM, WSAENOBUFS},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
  };
  for (auto [from, to] : kTable) {
    if (from == error) return to;
  }
  return error_from_errno(error);
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileIdentity identity_of(const struct statx& st) {
  return FileIdentity{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                      static_cast<std::uint64_t>(st.stx_ino)};
}

DWORD map_generic(DWORD access) {
  DWORD mapped =
      access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

DWORD attributes_of(const std::string& host_path, const struct stat& st) {
  DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (::stat(host_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (!S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  }
  return attributes;
}

Times times_of(int dirfd, const char* path, int flags, const struct stat& st) {
  Times times{to_file_time(st.st_ctim), to_file_time(st.st_atim), to_file_time(st.st_mtim)};
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    times.creation = to_file_time(sx.stx_btime);
  }
  return times;
}

FileAttributeData attribute_data_of(const std::string& host_path, const struct stat& st) {
  FileAttributeData data;
  data.file_attributes = attributes_of(host_path, st);
  Times times = times_of(AT_FDCWD, host_path.c_str(), AT_SYMLINK_NOFOLLOW, st);
  data.creation_time = times.creation;
  data.last_access_time = times.access;
  data.last_write_time = times.write;
  data.file_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return data;
}

std::string parent_of(const std::string& host_path) {
  std::size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host_path.substr(0, slash);
}

void fsync_path(const std::string& host_path, bool directory) {
  int fd = ::open(host_path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

namespace {

// What a flush left: the object and its size and times as the flush saw them.
struct FlushStamp {
  FileIdentity identity;
  off_t size = 0;
  std::int64_t changed_ns = 0, modified_ns = 0;
  bool operator==(const FlushStamp&) const = default;
};

FlushStamp stamp_of(const struct stat& st) {
  return FlushStamp{identity_of(st), st.st_size,
                    std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                    std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A few recent flushes are enough: the move follows its flush closely.
constexpr std::size_t kFlushesKept = 16;
ForkSafeMutex g_flush_mutex;
std::deque<FlushStamp> g_flushes;  // guarded by g_flush_mutex, newest last

}  // namespace

void note_flushed(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  FlushStamp stamp = stamp_of(st);
  std::lock_guard lock(g_flush_mutex);
  std::erase_if(g_flushes, [&](const FlushStamp& kept) { return kept.identity == stamp.identity; });
  if (g_flushes.size() == kFlushesKept) g_flushes.pop_front();
  g_flushes.push_back(stamp);
}

bool flushed_unchanged(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  FlushStamp stamp = stamp_of(st);
  std::lock_guard lock(g_flush_mutex);
  return std::find(g_flushes.begin(), g_flushes.end(), stamp) != g_flushes.end();
}

Win32Result<void> fail_void(DWORD code) {
  SetLastError(code);
  return Err(code);
}

Win32Result<FileIdentity> parent_identity(const std::string& host_path) {
  struct stat st;
  if (::stat(parent_of(host_path).c_str(), &st) != 0) return Err(error_from_errno(errno));
  return identity_of(st);
}

// Runs the creation hook of the security store for a new object; on refusal
// the object is removed again.
Win32Result<void> announce_created(const std::string& host_path, int fd, bool directory,
                                   const NewObjectSecurity& security, const struct statx* looked) {
  CreatedFileObject created;
  created.looked = looked;
  if (looked) {
    created.identity = identity_of(*looked);
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Err(error_from_errno(errno));
    created.identity = identity_of(st);
  }
  QM_ASSIGN_OR_RETURN(created.parent, parent_identity(host_path));
  created.host_path = host_path;
  created.fd = fd;
  created.is_directory = directory;
  auto result = on_file_created(created, security);
  if (!result) {
    if (directory) {
      ::rmdir(host_path.c_str());
    } else {
      ::unlink(host_path.c_str());
    }
    return Err(result.error());
  }
  return {};
}

const std::optional<std::vector<std::uint8_t>>& descriptor_of(const SecurityAttributes* security) {
  static const std::optional<std::vector<std::uint8_t>> kNone;
  return security ? security->security_descriptor : kNone;
}

Win32Result<HostPath> resolve_existing(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(HostPath host, resolve_path(path));
  if (host.is_pipe) return Err(ERROR_FILE_NOT_FOUND);
  if (!host.exists) return Err(missing_path_error(host));
  return host;
}

Win32Result<FileObject*> open_file(const Handle& handle) {
  auto file = file_object(handle);
  if (!file) return fail<FileObject*>(file.error());
  return *file;
}

DWORD copy_with_size_protocol(const std::u16string& text, std::span<char16_t> buffer) {
  if (buffer.size() < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer.begin());
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace quillmere::win32::standin
