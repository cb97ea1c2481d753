// Byte-range locks: open-file-description locks, which belong to the open
// file as a Windows lock belongs to the file object.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

#include "win32/fault.h"
#include "win32/file.h"
#include "win32/standin/file_host.h"

namespace quillmere::win32 {

using standin::error_from_errno;
using standin::FileObject;

namespace {

bool overlaps(std::uint64_t a, std::uint64_t a_length, std::uint64_t b, std::uint64_t b_length) {
  std::uint64_t a_end = a + a_length < a ? UINT64_MAX : a + a_length;
  std::uint64_t b_end = b + b_length < b ? UINT64_MAX : b + b_length;
  return a < b_end && b < a_end;
}

// The host range of a Windows range: off_t is signed, so a range that
// reaches past its top becomes "to the end" (length 0).
Win32Result<struct flock> host_range(std::uint64_t offset, std::uint64_t length, short type) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Err(ERROR_INVALID_PARAMETER);
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len =
      length > static_cast<std::uint64_t>(INT64_MAX) - offset ? 0 : static_cast<off_t>(length);
  range.l_pid = 0;
  return range;
}

}  // namespace

Win32Result<void> LockFileEx(const Handle& handle, DWORD flags, DWORD reserved, DWORD bytes_low,
                             DWORD bytes_high, const Overlapped& overlapped) {
  QM_WIN32_FAULT("LockFileEx");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(FileObject * file, standin::file_object(handle));
    if (reserved != 0) return Err(ERROR_INVALID_PARAMETER);
    if (!(file->access() & (FILE_READ_DATA | standin::kWriteAccess))) {
      return Err(ERROR_ACCESS_DENIED);
    }
    std::uint64_t offset = (std::uint64_t(overlapped.OffsetHigh) << 32) | overlapped.Offset;
    std::uint64_t length = (std::uint64_t(bytes_high) << 32) | bytes_low;
    bool exclusive = flags & LOCKFILE_EXCLUSIVE_LOCK;
    {
      // Through one file object an exclusive range overlaps nothing and a
      // shared one only shared ranges; waiting would never end, so refuse.
      std::lock_guard lock(file->lock_mutex);
      for (const auto& held : file->locks) {
        if (overlaps(held.offset, held.length, offset, length) && (exclusive || held.exclusive)) {
          return Err(ERROR_LOCK_VIOLATION);
        }
      }
    }
    if (length != 0) {
      QM_ASSIGN_OR_RETURN(struct flock range,
                          host_range(offset, length, exclusive ? F_WRLCK : F_RDLCK));
      int command = flags & LOCKFILE_FAIL_IMMEDIATELY ? F_OFD_SETLK : F_OFD_SETLKW;
      while (::fcntl(file->fd(), command, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Err(ERROR_LOCK_VIOLATION);
        if (errno == EBADF) return Err(ERROR_ACCESS_DENIED);
        return Err(error_from_errno(errno));
      }
    }
    std::lock_guard lock(file->lock_mutex);
    file->locks.push_back({offset, length, exclusive});
    return {};
  };
  auto result = run();
  if (!result) return standin::fail_void(result.error());
  return {};
}

Win32Result<void> UnlockFileEx(const Handle& handle, DWORD reserved, DWORD bytes_low,
                               DWORD bytes_high, const Overlapped& overlapped) {
  QM_WIN32_FAULT("UnlockFileEx");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(FileObject * file, standin::file_object(handle));
    if (reserved != 0) return Err(ERROR_INVALID_PARAMETER);
    std::uint64_t offset = (std::uint64_t(overlapped.OffsetHigh) << 32) | overlapped.Offset;
    std::uint64_t length = (std::uint64_t(bytes_high) << 32) | bytes_low;
    std::lock_guard lock(file->lock_mutex);
    auto found = std::find_if(file->locks.begin(), file->locks.end(), [&](const auto& held) {
      return held.offset == offset && held.length == length;
    });
    if (found == file->locks.end()) return Err(ERROR_NOT_LOCKED);
    file->locks.erase(found);
    if (length == 0) return {};
    QM_ASSIGN_OR_RETURN(struct flock range, host_range(offset, length, F_UNLCK));
    if (::fcntl(file->fd(), F_OFD_SETLK, &range) != 0) return Err(error_from_errno(errno));
    // The host merges the ranges of one open file; put back the parts that
    // other ranges of this file object still hold.
    for (const auto& held : file->locks) {
      if (held.length == 0 || !overlaps(held.offset, held.length, offset, length)) continue;
      auto again = host_range(held.offset, held.length, held.exclusive ? F_WRLCK : F_RDLCK);
      if (again) ::fcntl(file->fd(), F_OFD_SETLK, &*again);
    }
    return {};
  };
  auto result = run();
  if (!result) return standin::fail_void(result.error());
  return {};
}

}  // namespace quillmere::win32
