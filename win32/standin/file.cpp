// The file calls on the host: a Windows path is mapped by path_map, a handle
// is an open host descriptor with the file object's access, share mode and
// delete-on-close; byte-range locks are open-file-description locks, which
// belong to the open file as a Windows lock belongs to the file object.
#include "win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/native_string.h"
#include "win32/fault.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/path_map.h"
#include "win32/standin/security_hooks.h"

namespace quillmere::win32 {
namespace standin {
namespace {

// Share modes of the open file objects of this process, by file identity.
struct ShareEntry {
  // Serves as a key only: it is compared and never dereferenced.
  const FileObject* owner;
  DWORD access;
  DWORD share;
};

// Guards share_table(). The functions that use the table hold it throughout, so a check and the
// change that follows it are one step.
std::mutex g_share_mutex;
// The table is allocated once and not destroyed, so a FileObject released during static
// destruction can still unregister itself.
std::unordered_map<FileIdentity, std::vector<ShareEntry>>& share_table() {
  static auto* table = new std::unordered_map<FileIdentity, std::vector<ShareEntry>>();
  return *table;
}

// Execute access counts as reading for share modes, although ReadFile itself asks for
// FILE_READ_DATA. Append access counts as writing both for share modes and in calls such as
// WriteFile.
constexpr DWORD kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Tests one direction only: whether `access` wants something that `other_share` does not allow. A
// full check needs both directions, because either open may be the one that forbids the other.
bool conflicts(DWORD access, DWORD other_share) {
  return ((access & kReadAccess) && !(other_share & FILE_SHARE_READ)) ||
         ((access & kWriteAccess) && !(other_share & FILE_SHARE_WRITE)) ||
         ((access & DELETE) && !(other_share & FILE_SHARE_DELETE));
}

// Checks a new open against the existing ones and records it, in one step.
Win32Result<void> register_share(const FileObject* owner, const FileIdentity& identity,
                                 DWORD access, DWORD share) {
  std::lock_guard lock(g_share_mutex);
  // operator[] adds an empty list for a new identity, and both ways of accepting the open then
  // fill it. A refusal can only come from an entry already there, so it leaves no empty list
  // behind.
  auto& entries = share_table()[identity];
  // An open without data or delete access is not subject to share modes,
  // and it restricts no later open.
  if (!(access & (kReadAccess | kWriteAccess | DELETE))) {
    // Recorded all the same, with the three share bits set, so that is_open_in_process sees the
    // object while conflicts() finds nothing to refuse.
    entries.push_back({owner, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE});
    return {};
  }
  for (const ShareEntry& entry : entries) {
    // The new access must fit the old share mode and the old access must fit the new one. If a
    // writer that shares everything is open, a second open for reading that offers only
    // FILE_SHARE_READ passes the first test and fails the second.
    if (conflicts(access, entry.share) || conflicts(entry.access, share)) {
      return Err(ERROR_SHARING_VIOLATION);
    }
  }
  entries.push_back({owner, access, share});
  return {};
}

// Does nothing for an owner that was not recorded, which is why the destructor of an object
// refused by register_share can call it too.
void unregister_share(const FileObject* owner, const FileIdentity& identity) {
  std::lock_guard lock(g_share_mutex);
  auto found = share_table().find(identity);
  if (found == share_table().end()) return;
  auto& entries = found->second;
  std::erase_if(entries, [&](const ShareEntry& entry) { return entry.owner == owner; });
  // is_open_in_process judges by the presence of the key, so an empty list must not stay in the
  // table.
  if (entries.empty()) share_table().erase(found);
}

// Removing or renaming a name needs every open of the object to share delete.
Win32Result<void> check_delete_sharing(const FileIdentity& identity,
                                       const FileObject* except = nullptr) {
  std::lock_guard lock(g_share_mutex);
  auto found = share_table().find(identity);
  // An object that this process does not have open passes, since the table holds this process's
  // opens only.
  if (found == share_table().end()) return {};
  for (const ShareEntry& entry : found->second) {
    if (entry.owner != except && !(entry.share & FILE_SHARE_DELETE)) {
      return Err(ERROR_SHARING_VIOLATION);
    }
  }
  return {};
}

// Opens without data or delete access count too, because register_share records them as well.
bool is_open_in_process(const FileIdentity& identity) {
  std::lock_guard lock(g_share_mutex);
  return share_table().count(identity) != 0;
}

// Device and inode number together name a host object whichever of its hard links was used, and a
// rename leaves them as they are. Share entries are therefore keyed by this and not by path.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Replaces the generic bits with file-specific ones, because the later checks test only specific
// bits such as FILE_READ_DATA. MAXIMUM_ALLOWED is treated as a request for full access.
DWORD map_generic(DWORD access) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                            MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// Converts Unix time to 100-nanosecond ticks counted from 1601, the FILETIME epoch. One second and
// 500 ns after 1970 gives 10000000 + 5 ticks, and adding the offset between the epochs yields
// 116444736010000005.
FileTime to_file_time(const struct timespec& time) {
  std::int64_t ticks = static_cast<std::int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100;
  std::int64_t value = ticks + static_cast<std::int64_t>(116444736000000000ull);
  // A time before 1601 would come out negative and wrap to a huge unsigned value, so it becomes 0.
  return value < 0 ? 0 : static_cast<FileTime>(value);
}

FileTime to_file_time(const struct statx_timestamp& time) {
  struct timespec spec{static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
  return to_file_time(spec);
}

// Attributes of a host object as Windows shows them; `st` from lstat.
DWORD attributes_of(const std::string& host_path, const struct stat& st) {
  DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // The link itself gives the reparse attribute, while the directory attribute depends on what
    // it points to. A dangling link or a link to a file therefore shows as a reparse point alone.
    struct stat target;
    if (::stat(host_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
    // Judged by the owner's write bit alone, whoever the process runs as. Links and directories do
    // not reach this test and are not shown as read-only.
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (!S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  }
  return attributes;
}

struct Times {
  FileTime creation = 0, access = 0, write = 0;
};

// Creation time starts as the inode change time and is replaced by the birth time where the
// filesystem records one. statx can succeed without supplying it, hence the test of stx_mask.
// `dirfd`, `path` and `flags` let a caller name the object by path or by open descriptor.
Times times_of(int dirfd, const char* path, int flags, const struct stat& st) {
  Times times{to_file_time(st.st_ctim), to_file_time(st.st_atim), to_file_time(st.st_mtim)};
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    times.creation = to_file_time(sx.stx_btime);
  }
  return times;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string parent_of(const std::string& host_path) {
  std::size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host_path.substr(0, slash);
}

// Best effort: an object that cannot be opened is skipped and the result of fsync is dropped, so a
// flush does not turn a finished rename into a failure.
void fsync_path(const std::string& host_path, bool directory) {
  int fd = ::open(host_path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The public calls fail through this or fail_void, so that the last error matches the returned
// code. Internal helpers mostly return a plain Err and leave the recording to the public call that
// uses them.
template <class T>
Win32Result<T> fail(DWORD code) {
  SetLastError(code);
  return Err(code);
}

Win32Result<void> fail_void(DWORD code) {
  SetLastError(code);
  return Err(code);
}

Win32Result<FileIdentity> parent_identity(const std::string& host_path) {
  struct stat st;
  // stat follows links, so for a parent reached through a link this is the identity of the
  // directory behind it.
  if (::stat(parent_of(host_path).c_str(), &st) != 0) return Err(error_from_errno(errno));
  return identity_of(st);
}

// Runs the creation hook of the security store for a new object; on refusal
// the object is removed again.
Win32Result<void> announce_created(const std::string& host_path, int fd, bool directory,
                                   const SecurityAttributes* security) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(error_from_errno(errno));
  CreatedFileObject created;
  created.identity = identity_of(st);
  QM_ASSIGN_OR_RETURN(created.parent, parent_identity(host_path));
  created.host_path = host_path;
  created.fd = fd;
  created.is_directory = directory;
  // Handed to the hook as an empty descriptor when the caller passes no security attributes.
  static const std::optional<std::vector<std::uint8_t>> kNone;
  auto result = on_file_created(created, security ? security->security_descriptor : kNone);
  // Only the name is removed on refusal; `fd` stays the caller's to close.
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

// The identity of a name that is about to disappear, when it is its last.
std::optional<FileIdentity> last_name_identity(const std::string& host_path) {
  struct stat st;
  if (::lstat(host_path.c_str(), &st) != 0) return std::nullopt;
  // A file with another hard link lives on after this name goes, so nothing is reported for it.
  // Directories skip the test because their link count can exceed one without a second name.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return std::nullopt;
  return identity_of(st);
}

// The rename shared by MoveFileExW and the rename information classes.
// `open_target_is_error`: a replaced target that is open in this process
// refuses the rename with access denied, as NTFS does without POSIX semantics.
Win32Result<void> rename_host(const std::string& from, const HostPath& target, bool replace,
                              bool open_target_is_error, const FileIdentity& source) {
  // The target is sorted out first: a free name is used as it is, the source itself under another
  // spelling is a change of case, and another object must pass the replacement checks. Only then
  // does the host rename run, followed by the report that a replaced object is gone.
  std::string to = target.path;
  if (target.exists) {
    struct stat st;
    if (::lstat(target.path.c_str(), &st) != 0) return Err(error_from_errno(errno));
    // Renaming `readme` to `README` finds the source itself as the existing target, so the
    // replacement rules do not apply and the destination takes the spelling as written. A parent
    // of "/" is handled apart to avoid a double slash.
    if (identity_of(st) == source) {
      // The same object under another spelling: a change of case.
      to = parent_of(target.path) == "/" ? "/" + target.name_as_written
                                         : parent_of(target.path) + "/" + target.name_as_written;
    } else {
      if (!replace) return Err(ERROR_ALREADY_EXISTS);
      // A directory is not replaced, even when `replace` is set.
      if (S_ISDIR(st.st_mode)) return Err(ERROR_ACCESS_DENIED);
      if (open_target_is_error && is_open_in_process(identity_of(st))) {
        return Err(ERROR_ACCESS_DENIED);
      }
      QM_RETURN_IF_ERROR(check_delete_sharing(identity_of(st)));
    }
  }
  // Must be read before the rename, because afterwards the name stands for the moved object. With
  // a changed spelling nothing is replaced, so there is nothing to remember.
  std::optional<FileIdentity> replaced =
      target.exists && to == target.path ? last_name_identity(target.path) : std::nullopt;
  // RENAME_NOREPLACE makes the host refuse a target that appeared after the path was resolved; a
  // plain rename would silently overwrite it.
  int rc = replace ? ::rename(from.c_str(), to.c_str())
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // A filesystem that does not support the flag answers EINVAL. The plain rename then relies on
  // the existence test made above.
  if (rc != 0 && !replace && errno == EINVAL) rc = ::rename(from.c_str(), to.c_str());
  if (rc != 0) {
    // Translated here because error_from_errno would turn EEXIST into ERROR_FILE_EXISTS, and a
    // rename reports ERROR_ALREADY_EXISTS.
    if (errno == EEXIST || errno == ENOTEMPTY) return Err(ERROR_ALREADY_EXISTS);
    if (errno == EXDEV) return Err(ERROR_NOT_SAME_DEVICE);
    return Err(error_from_errno(errno));
  }
  if (replaced && *replaced != source) on_file_deleted(*replaced);
  return {};
}

// For calls that need the object to be there already. Pipe names count as not found, and the last
// error is left alone.
Win32Result<HostPath> resolve_existing(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(HostPath host, resolve_path(path));
  if (host.is_pipe) return Err(ERROR_FILE_NOT_FOUND);
  if (!host.exists) return Err(missing_path_error(host));
  return host;
}

}  // namespace

// The general translation for failed host calls. Where a Windows call has its own code for an
// errno, the caller must test for it first: creating a directory maps EEXIST to
// ERROR_ALREADY_EXISTS, and a seek maps EINVAL to ERROR_NEGATIVE_SEEK. EAGAIN becomes a lock
// violation because the lock calls use this table too.
DWORD error_from_errno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case EBUSY: return ERROR_BUSY;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN:
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes ownership of `fd`, which the destructor closes. Construction does not touch the share
// table; CreateFileW registers the object as a separate step that can fail.
FileObject::FileObject(int fd, DWORD access, DWORD share, FileIdentity identity, bool is_directory)
    : fd_(fd), access_(access), share_(share), identity_(identity), is_directory_(is_directory) {}

// Runs when the last handle that shares this object is gone, which is the moment delete-on-close
// takes effect. The name is looked up from the descriptor at that time, so a file renamed since it
// was opened is still found.
FileObject::~FileObject() {
  if (delete_on_close_.load()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    char target[PATH_MAX + 1];
    ssize_t n = ::readlink(link, target, PATH_MAX);
    struct stat st;
    if (n > 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0) {
      std::string path(target, std::size_t(n));
      struct stat named;
      // The name may by now belong to another object. Comparing identities keeps the destructor
      // from deleting a file that merely took over the path.
      if (::lstat(path.c_str(), &named) == 0 && identity_of(named) == identity_) {
        // Taken before the unlink: a count of 1 means this was the last name, while a file with a
        // second hard link still exists and is not reported as deleted. A directory has no second
        // name to consider.
        bool last = is_directory_ || named.st_nlink <= 1;
        int rc = is_directory_ ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
        if (rc == 0 && last) on_file_deleted(identity_);
      }
    }
  }
  // Unregister before closing. Once the descriptor is closed the host may give the inode number to
  // a new file, which would then meet this object's stale share entry.
  unregister_share(this, identity_);
  ::close(fd_);
}

// The pointer is borrowed from the handle and is good only while something keeps the object alive.
// A handle to another kind of kernel object fails the cast and gives ERROR_INVALID_HANDLE.
Win32Result<FileObject*> file_object(const Handle& handle) {
  auto* file = dynamic_cast<FileObject*>(handle.object());
  if (!file) return Err(ERROR_INVALID_HANDLE);
  return file;
}

Win32Result<int> native_fd(const Handle& handle) {
  QM_ASSIGN_OR_RETURN(FileObject* file, file_object(handle));
  return file->fd();
}

// Asks the kernel for the name the descriptor has now, which after a rename differs from the path
// it was opened by.
Win32Result<std::string> host_path_of(const Handle& handle) {
  QM_ASSIGN_OR_RETURN(FileObject* file, file_object(handle));
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file->fd());
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n <= 0) return Err(error_from_errno(errno));
  // readlink writes no terminating zero, so the length has to come from its result.
  std::string path(target, std::size_t(n));
  struct stat st;
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends " (deleted)" to the link text of an unlinked file. The suffix is cut only when
  // the link count is 0, so an existing file whose name really ends that way keeps its full name.
  if (::fstat(file->fd(), &st) == 0 && st.st_nlink == 0 && path.size() > kDeleted.size() &&
      path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// lstat does not follow links, so for a link this is the identity of the link itself.
Win32Result<FileIdentity> identity_of_host_path(const std::string& host_path) {
  struct stat st;
  if (::lstat(host_path.c_str(), &st) != 0) return Err(error_from_errno(errno));
  return identity_of(st);
}

}  // namespace standin

using standin::error_from_errno;
using standin::FileObject;

Win32Result<void> CloseHandle(Handle& handle) {
  QM_WIN32_FAULT("CloseHandle");
  if (!handle.valid()) return standin::fail_void(ERROR_INVALID_HANDLE);
  // Drops this handle's share of the object. Its descriptor, locks and share entry last until the
  // other duplicates are gone too.
  handle.reset();
  return {};
}

Win32Result<Handle> DuplicateHandle(const Handle& source, DWORD desired_access, bool inherit,
                                    DWORD options) {
  QM_WIN32_FAULT("DuplicateHandle");
  if (!source.valid()) return standin::fail<Handle>(ERROR_INVALID_HANDLE);
  // A duplicate refers to the same file object: locks, file pointer and
  // delete-on-close are shared.
  return Handle(source.shared_object());
}

// Works in stages: check the arguments, resolve the path, then look at the name and open or create
// it in a loop that copes with changes in between. The new descriptor then passes through the
// creation hook, the share check and truncation, in that order. On success the last error is set
// as well, since it tells the caller whether the file was already there.
Win32Result<Handle> CreateFileW(std::u16string_view path, DWORD desired_access, DWORD share_mode,
                                const SecurityAttributes* security, DWORD disposition,
                                DWORD flags) {
  QM_WIN32_FAULT("CreateFileW");
  using standin::fail;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (share_mode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
    return fail<Handle>(ERROR_INVALID_PARAMETER);
  }
  auto resolved = standin::resolve_path(path);
  if (!resolved) return fail<Handle>(resolved.error());
  const standin::HostPath& host = *resolved;
  if (host.is_pipe) return fail<Handle>(ERROR_FILE_NOT_FOUND);
  // Tested ahead of the loop so that a missing directory gives ERROR_PATH_NOT_FOUND; the loop
  // would see only a missing name.
  if (!host.parent_exists) return fail<Handle>(ERROR_PATH_NOT_FOUND);

  DWORD access = standin::map_generic(desired_access);
  bool backup = flags & FILE_FLAG_BACKUP_SEMANTICS;
  bool no_follow = flags & FILE_FLAG_OPEN_REPARSE_POINT;

  int base_flags = O_CLOEXEC | O_NOCTTY;
  if (flags & FILE_FLAG_WRITE_THROUGH) base_flags |= O_DSYNC;
  if (no_follow) base_flags |= O_NOFOLLOW;
  struct stat st;
  bool exists = false, is_directory = false, truncate = false, created = false;
  int fd = -1;
  // Looking and opening are two host calls, so another process can create or remove the name in
  // between. The loop then looks again, up to three more times, before it reports the error it
  // got.
  for (int attempt = 0;; ++attempt) {
    exists = ::lstat(host.path.c_str(), &st) == 0;
    bool is_link = exists && S_ISLNK(st.st_mode);
    if (exists && is_link && !no_follow) {
      struct stat target;
      // The checks below must apply to the object the link leads to, so its data replaces that of
      // the link. With FILE_FLAG_OPEN_REPARSE_POINT the link itself is what gets opened.
      if (::stat(host.path.c_str(), &target) == 0) {
        st = target;
        is_link = false;
      } else {
        exists = false;  // a dangling link: the creating dispositions create its target
      }
    }
    is_directory = exists && S_ISDIR(st.st_mode);

    if (exists && disposition == CREATE_NEW) return fail<Handle>(ERROR_FILE_EXISTS);
    if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
      return fail<Handle>(ERROR_FILE_NOT_FOUND);
    }
    // A name written with a trailing separator can only mean a directory, so it neither opens nor
    // creates a file.
    if (host.trailing_separator && !is_directory) return fail<Handle>(ERROR_INVALID_NAME);
    if (is_directory) {
      // As on Windows, a directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and the
      // truncating dispositions are refused for it even then.
      if (!backup) return fail<Handle>(ERROR_ACCESS_DENIED);
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        return fail<Handle>(ERROR_ACCESS_DENIED);
      }
    }
    truncate = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) {
      return fail<Handle>(ERROR_ACCESS_DENIED);
    }

    if (exists) {
      if (is_link) {
        // O_PATH gives a descriptor for the link itself, enough for its attributes and identity
        // but not for reading or writing.
        fd = ::open(host.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      } else if (is_directory) {
        fd = ::open(host.path.c_str(), base_flags | O_RDONLY | O_DIRECTORY);
      } else {
        // Read and write on the host where it allows, so that either kind of
        // byte-range lock can be taken; the handle's own access is checked by
        // the calls that use it.
        bool wants_write = (access & standin::kWriteAccess) || truncate;
        bool wants_read = access & standin::kReadAccess;
        // The modes are tried from strongest to weakest. A plain read of a file with mode 0444 is
        // refused O_RDWR and then succeeds with O_RDONLY. An open for attributes alone may fall
        // back as far as O_PATH, while one that needs both reading and writing has O_RDWR as its
        // only choice.
        std::vector<int> modes{O_RDWR};
        if (wants_write && !wants_read) modes.push_back(O_WRONLY);
        if (!wants_write) modes.push_back(O_RDONLY);
        if (!wants_write && !wants_read) modes.push_back(O_PATH);
        for (int mode : modes) {
          fd = ::open(host.path.c_str(), (mode == O_PATH ? O_CLOEXEC : base_flags) | mode);
          // Only a refusal for lack of permission, a running program or a read-only filesystem can
          // be cured by a weaker mode; other errors end the search. The value matters only when
          // `fd` is negative.
          bool refused = errno == EACCES || errno == EPERM || errno == ETXTBSY || errno == EROFS;
          if (fd >= 0 || !refused) break;
        }
      }
      // Removed since the look: the creating dispositions start again.
      if (fd < 0 && errno == ENOENT && disposition != OPEN_EXISTING &&
          disposition != TRUNCATE_EXISTING && attempt < 3) {
        continue;
      }
      if (fd < 0) return fail<Handle>(error_from_errno(errno));
    } else {
      // O_EXCL makes the host refuse a name that appeared since the look, so `created` is set only
      // for a file this call really made.
      fd = ::open(host.path.c_str(), base_flags | O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0) {
        // Created by someone else since the look: open it as existing.
        if (errno == EEXIST && disposition != CREATE_NEW && attempt < 3) continue;
        if (errno == EEXIST) return fail<Handle>(ERROR_FILE_EXISTS);
        return fail<Handle>(error_from_errno(errno));
      }
      created = true;
    }
    break;
  }
  // Read again from the descriptor, because the earlier look may describe an object that has been
  // replaced since. The identity must be that of the file actually open.
  if (::fstat(fd, &st) != 0) {
    DWORD code = error_from_errno(errno);
    ::close(fd);
    return fail<Handle>(code);
  }
  FileIdentity identity = standin::identity_of(st);
  if (created) {
    // Comes before a FileObject exists, so on refusal the descriptor is closed by hand here. From
    // make_shared on the object owns it, and closing it again would close it twice.
    auto announced = standin::announce_created(host.path, fd, false, security);
    if (!announced) {
      ::close(fd);
      return fail<Handle>(announced.error());
    }
  }
  auto object = std::make_shared<FileObject>(fd, access, share_mode, identity, is_directory);
  if (auto shared = standin::register_share(object.get(), identity, access, share_mode); !shared) {
    // Never recorded; the object's destructor closes the descriptor.
    return fail<Handle>(shared.error());
  }
  // Must follow the share check: an open refused with a sharing violation has to leave the
  // contents of the file untouched.
  if (truncate && ::ftruncate(fd, 0) != 0) return fail<Handle>(error_from_errno(errno));
  // With append access alone each write must land at the end, wherever the file pointer stands;
  // O_APPEND makes the host do that. A handle that also has FILE_WRITE_DATA writes at its pointer.
  if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA)) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
  }
  // Set after the last step that can fail, so an open that fails does not ask for the file's
  // deletion.
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) object->set_delete_on_close(true);
  // OPEN_ALWAYS on an existing file succeeds with ERROR_ALREADY_EXISTS as the last error, and on a
  // new file with ERROR_SUCCESS. Callers can tell the two apart only this way.
  SetLastError(
      exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                             : ERROR_SUCCESS);
  return Handle(std::move(object));
}


namespace {

// file_object that also records the last error, for public calls that return straight from
// QM_ASSIGN_OR_RETURN. Calls that wrap their work in a `run` lambda use file_object and record the
// error once at the end.
Win32Result<FileObject*> open_file(const Handle& handle) {
  auto file = standin::file_object(handle);
  if (!file) return standin::fail<FileObject*>(file.error());
  return *file;
}

}  // namespace

Win32Result<DWORD> ReadFile(const Handle& handle, std::span<std::uint8_t> buffer) {
  QM_WIN32_FAULT("ReadFile");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  if (file->is_directory()) return standin::fail<DWORD>(ERROR_INVALID_FUNCTION);
  // The descriptor may be open for more than the caller asked for, since CreateFileW tries O_RDWR
  // first. The access rights stored in the object are what must be tested, here and in the other
  // calls.
  if (!(file->access() & FILE_READ_DATA)) return standin::fail<DWORD>(ERROR_ACCESS_DENIED);
  // Keeps the count within a DWORD. A larger buffer is filled only in part, and 0 bytes for a
  // non-empty buffer means the end of the file.
  std::size_t wanted = std::min<std::size_t>(buffer.size(), 0x7FFFF000);
  while (true) {
    ssize_t n = ::read(file->fd(), buffer.data(), wanted);
    if (n >= 0) return static_cast<DWORD>(n);
    if (errno != EINTR) return standin::fail<DWORD>(error_from_errno(errno));
  }
}

Win32Result<DWORD> WriteFile(const Handle& handle, std::span<const std::uint8_t> data) {
  QM_WIN32_FAULT("WriteFile");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  if (file->is_directory()) return standin::fail<DWORD>(ERROR_INVALID_FUNCTION);
  if (!(file->access() & standin::kWriteAccess)) return standin::fail<DWORD>(ERROR_ACCESS_DENIED);
  std::size_t done = 0;
  // The host may accept fewer bytes than offered, so the rest is offered again until all of it is
  // written. An interrupted call is repeated from the same position.
  while (done < data.size()) {
    ssize_t n = ::write(file->fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return standin::fail<DWORD>(error_from_errno(errno));
    }
    done += std::size_t(n);
  }
  return static_cast<DWORD>(done);
}

// Needs write or append access on the handle, although fsync itself would work on a descriptor
// open for reading.
Win32Result<void> FlushFileBuffers(const Handle& handle) {
  QM_WIN32_FAULT("FlushFileBuffers");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  if (!(file->access() & standin::kWriteAccess)) return standin::fail_void(ERROR_ACCESS_DENIED);
  if (::fsync(file->fd()) != 0) return standin::fail_void(error_from_errno(errno));
  return {};
}

Win32Result<std::int64_t> SetFilePointerEx(const Handle& handle, std::int64_t distance,
                                           DWORD move_method) {
  QM_WIN32_FAULT("SetFilePointerEx");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  int whence = move_method == FILE_BEGIN     ? SEEK_SET
               : move_method == FILE_CURRENT ? SEEK_CUR
               : move_method == FILE_END     ? SEEK_END
                                             : -1;
  // Stands for a move method that is none of the three known ones.
  if (whence < 0) return standin::fail<std::int64_t>(ERROR_INVALID_PARAMETER);
  off_t position = ::lseek(file->fd(), distance, whence);
  if (position < 0) {
    // With `whence` already checked, EINVAL points to the resulting position: moving by -20 from
    // position 10 gives ERROR_NEGATIVE_SEEK. Moving past the end is allowed and does not change
    // the file's size.
    return standin::fail<std::int64_t>(errno == EINVAL ? ERROR_NEGATIVE_SEEK
                                                       : error_from_errno(errno));
  }
  return static_cast<std::int64_t>(position);
}

Win32Result<std::int64_t> GetFileSizeEx(const Handle& handle) {
  QM_WIN32_FAULT("GetFileSizeEx");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return standin::fail<std::int64_t>(error_from_errno(errno));
  return static_cast<std::int64_t>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
}

// Cuts or extends the file to the current file pointer, so callers position it first. Append
// access is not enough, because this can remove existing data.
Win32Result<void> SetEndOfFile(const Handle& handle) {
  QM_WIN32_FAULT("SetEndOfFile");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  if (!(file->access() & FILE_WRITE_DATA)) return standin::fail_void(ERROR_ACCESS_DENIED);
  // A seek by 0 from the current position only reads the pointer, which duplicates of the handle
  // share.
  off_t position = ::lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(file->fd(), position) != 0) {
    return standin::fail_void(error_from_errno(errno));
  }
  return {};
}

namespace {

// Shared by the two attribute calls and by create_directory_all, which probes with it. It
// therefore does not set the last error. A link is described as itself and not followed, apart
// from the directory attribute.
Win32Result<FileAttributeData> attribute_data(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(standin::HostPath host, standin::resolve_existing(path));
  struct stat st;
  if (::lstat(host.path.c_str(), &st) != 0) return Err(error_from_errno(errno));
  FileAttributeData data;
  data.file_attributes = standin::attributes_of(host.path, st);
  // `file.txt\` is refused, while a link to a directory passes because attributes_of gives it the
  // directory attribute.
  if (host.trailing_separator && !(data.file_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Err(ERROR_INVALID_NAME);
  }
  standin::Times times =
      standin::times_of(AT_FDCWD, host.path.c_str(), AT_SYMLINK_NOFOLLOW, st);
  data.creation_time = times.creation;
  data.last_access_time = times.access;
  data.last_write_time = times.write;
  data.file_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return data;
}

}  // namespace

Win32Result<DWORD> GetFileAttributesW(std::u16string_view path) {
  QM_WIN32_FAULT("GetFileAttributesW");
  auto data = attribute_data(path);
  if (!data) return standin::fail<DWORD>(data.error());
  return data->file_attributes;
}

Win32Result<FileAttributeData> GetFileAttributesExW(std::u16string_view path) {
  QM_WIN32_FAULT("GetFileAttributesExW");
  auto data = attribute_data(path);
  if (!data) return standin::fail<FileAttributeData>(data.error());
  return *data;
}

Win32Result<ByHandleFileInformation> GetFileInformationByHandle(const Handle& handle) {
  QM_WIN32_FAULT("GetFileInformationByHandle");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) {
    return standin::fail<ByHandleFileInformation>(error_from_errno(errno));
  }
  ByHandleFileInformation info;
  // The path serves only to look at a link's target. If it cannot be found, the empty path makes
  // that look fail and the other attributes still come from `st`.
  std::string path = standin::host_path_of(handle).value_or(std::string());
  info.file_attributes = standin::attributes_of(path, st);
  // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, so a rename in
  // the meantime does no harm.
  standin::Times times = standin::times_of(file->fd(), "", AT_EMPTY_PATH, st);
  info.creation_time = times.creation;
  info.last_access_time = times.access;
  info.last_write_time = times.write;
  std::uint64_t device = static_cast<std::uint64_t>(st.st_dev);
  // Folds the 64-bit device number into 32 bits: 0x0000000100000002 gives 2 ^ 1 = 3. Different
  // devices can therefore share a serial number, whereas GetFileIdentity keeps the full value.
  info.volume_serial_number = static_cast<DWORD>(device ^ (device >> 32));
  info.file_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.number_of_links = static_cast<DWORD>(st.st_nlink);
  info.file_index = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

Win32Result<FileIdentity> GetFileIdentity(const Handle& handle) {
  QM_WIN32_FAULT("GetFileIdentity");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return standin::fail<FileIdentity>(error_from_errno(errno));
  return standin::identity_of(st);
}

namespace {

// Does the work for CreateDirectoryW and for each level of create_directory_all, without setting
// the last error, since an existing directory is no failure for the latter.
Win32Result<void> create_directory(std::u16string_view path, const SecurityAttributes* security) {
  QM_ASSIGN_OR_RETURN(standin::HostPath host, standin::resolve_path(path));
  if (host.is_pipe) return Err(ERROR_INVALID_NAME);
  if (host.exists) return Err(ERROR_ALREADY_EXISTS);
  if (!host.parent_exists) return Err(ERROR_PATH_NOT_FOUND);
  if (::mkdir(host.path.c_str(), 0777) != 0) {
    // The name can appear between resolve_path and mkdir. It then gets the same code as one that
    // was there from the start.
    return Err(errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno));
  }
  // The creation hook expects an open descriptor of the new object, which mkdir does not give.
  int fd = ::open(host.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(error_from_errno(errno));
  auto announced = standin::announce_created(host.path, fd, true, security);
  ::close(fd);
  return announced;
}

}  // namespace

Win32Result<void> CreateDirectoryW(std::u16string_view path, const SecurityAttributes* security) {
  QM_WIN32_FAULT("CreateDirectoryW");
  auto result = create_directory(path, security);
  if (!result) return standin::fail_void(result.error());
  return {};
}

// Creates the levels one by one from the drive down: for `C:\a\b` first `C:\a`, then `C:\a\b`.
// Levels that already exist as directories are passed over, and levels made before a failure stay.
// A path that is only a drive root has no components and succeeds at once.
Win32Result<void> create_directory_all(std::u16string_view path) {
  QM_WIN32_FAULT("create_directory_all");
  auto parsed = standin::parse_windows_path(path);
  if (!parsed) return standin::fail_void(parsed.error());
  if (parsed->kind != standin::ParsedWindowsPath::Kind::Drive) {
    return standin::fail_void(ERROR_INVALID_NAME);
  }
  std::u16string prefix{parsed->drive, u':'};
  for (const std::u16string& component : parsed->components) {
    prefix += u'\\';
    prefix += component;
    auto created = create_directory(prefix, nullptr);
    if (!created && created.error() == ERROR_ALREADY_EXISTS) {
      auto attributes = attribute_data(prefix);
      if (attributes && (attributes->file_attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      // A file in the middle of the path means the path cannot exist, while a file at the end is
      // reported as ERROR_ALREADY_EXISTS. The address test finds the last component only because
      // the loop variable is a reference into the vector.
      if (&component != &parsed->components.back()) return standin::fail_void(ERROR_PATH_NOT_FOUND);
    }
    if (!created) return standin::fail_void(created.error());
  }
  return {};
}

Win32Result<void> MoveFileExW(std::u16string_view existing, std::u16string_view target,
                              DWORD flags) {
  QM_WIN32_FAULT("MoveFileExW");
  // The steps sit in a lambda so that each can return a plain Err, and the last error is recorded
  // in one place below.
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(standin::HostPath from, standin::resolve_existing(existing));
    QM_ASSIGN_OR_RETURN(standin::HostPath to, standin::resolve_path(target));
    if (to.is_pipe || from.is_root) return Err(ERROR_ACCESS_DENIED);
    if (!to.parent_exists) return Err(ERROR_PATH_NOT_FOUND);
    QM_ASSIGN_OR_RETURN(FileIdentity source, standin::identity_of_host_path(from.path));
    // The source loses its name as well, so its own opens must share delete just like those of a
    // replaced target.
    QM_RETURN_IF_ERROR(standin::check_delete_sharing(source));
    QM_RETURN_IF_ERROR(standin::rename_host(from.path, to, flags & MOVEFILE_REPLACE_EXISTING, true, source));
    // The moved object is flushed first and then the directories, because the name change itself
    // is stored in them. Within one directory a single flush covers both names.
    if (flags & MOVEFILE_WRITE_THROUGH) {
      struct stat st;
      bool directory = ::lstat(to.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      standin::fsync_path(to.path, directory);
      standin::fsync_path(to.parent, true);
      if (from.parent != to.parent) standin::fsync_path(from.parent, true);
    }
    return {};
  };
  auto result = run();
  if (!result) return standin::fail_void(result.error());
  return {};
}

// Swaps the files by renaming: the old file moves to the backup name if one is given, then the
// replacement takes its place. Without a backup the second rename overwrites the old file
// directly.
Win32Result<void> ReplaceFileW(std::u16string_view replaced, std::u16string_view replacement,
                               std::optional<std::u16string_view> backup, DWORD flags) {
  QM_WIN32_FAULT("ReplaceFileW");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(standin::HostPath old_file, standin::resolve_existing(replaced));
    QM_ASSIGN_OR_RETURN(standin::HostPath new_file, standin::resolve_existing(replacement));
    QM_ASSIGN_OR_RETURN(FileIdentity old_identity, standin::identity_of_host_path(old_file.path));
    QM_ASSIGN_OR_RETURN(FileIdentity new_identity, standin::identity_of_host_path(new_file.path));
    QM_RETURN_IF_ERROR(standin::check_delete_sharing(new_identity));
    // The code is changed so the caller can see that the replaced file is the one held open, not
    // the replacement.
    if (!standin::check_delete_sharing(old_identity)) return Err(ERROR_UNABLE_TO_REMOVE_REPLACED);
    bool backed_up = false;
    if (backup) {
      auto backup_path = standin::resolve_path(*backup);
      if (!backup_path || backup_path->is_pipe || !backup_path->parent_exists) {
        return Err(ERROR_UNABLE_TO_REMOVE_REPLACED);
      }
      if (!standin::rename_host(old_file.path, *backup_path, true, false, old_identity)) {
        return Err(ERROR_UNABLE_TO_REMOVE_REPLACED);
      }
      backed_up = true;
      if (flags & REPLACEFILE_WRITE_THROUGH) standin::fsync_path(backup_path->parent, true);
    }
    standin::HostPath destination = old_file;
    // After a backup the old name is free. Left marked as existing, it would make rename_host look
    // up a file that is no longer there and fail.
    destination.exists = !backed_up;
    destination.name_as_written = destination.name;
    if (!standin::rename_host(new_file.path, destination, true, false, new_identity)) {
      // The two codes tell the caller where the old file is: with
      // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 it already stands under the backup name, otherwise it
      // keeps its own name.
      return Err(backed_up ? ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 : ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    }
    if (flags & REPLACEFILE_WRITE_THROUGH) {
      standin::fsync_path(destination.path, false);
      standin::fsync_path(destination.parent, true);
      if (new_file.parent != destination.parent) standin::fsync_path(new_file.parent, true);
    }
    return {};
  };
  auto result = run();
  if (!result) return standin::fail_void(result.error());
  return {};
}

Win32Result<void> DeleteFileW(std::u16string_view path) {
  QM_WIN32_FAULT("DeleteFileW");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(standin::HostPath host, standin::resolve_existing(path));
    struct stat st;
    if (::lstat(host.path.c_str(), &st) != 0) return Err(error_from_errno(errno));
    DWORD attributes = standin::attributes_of(host.path, st);
    // This includes a link to a directory, which has to go through RemoveDirectoryW.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Err(ERROR_ACCESS_DENIED);
    if (host.trailing_separator) return Err(ERROR_INVALID_NAME);
    FileIdentity identity = standin::identity_of(st);
    QM_RETURN_IF_ERROR(standin::check_delete_sharing(identity));
    if (::unlink(host.path.c_str()) != 0) return Err(error_from_errno(errno));
    // `st` was read before the unlink, so a count of 1 means the last name is now gone. With 2,
    // another hard link keeps the file and the hook is not told.
    if (st.st_nlink <= 1) standin::on_file_deleted(identity);
    return {};
  };
  auto result = run();
  if (!result) return standin::fail_void(result.error());
  return {};
}

Win32Result<void> RemoveDirectoryW(std::u16string_view path) {
  QM_WIN32_FAULT("RemoveDirectoryW");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(standin::HostPath host, standin::resolve_existing(path));
    if (host.is_root) return Err(ERROR_ACCESS_DENIED);
    struct stat st;
    if (::lstat(host.path.c_str(), &st) != 0) return Err(error_from_errno(errno));
    DWORD attributes = standin::attributes_of(host.path, st);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Err(ERROR_DIRECTORY);
    FileIdentity identity = standin::identity_of(st);
    QM_RETURN_IF_ERROR(standin::check_delete_sharing(identity));
    // A link to a directory is removed as a link, and the directory behind it stays with its
    // contents. rmdir would fail on a link.
    int rc = S_ISLNK(st.st_mode) ? ::unlink(host.path.c_str()) : ::rmdir(host.path.c_str());
    if (rc != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return Err(ERROR_DIR_NOT_EMPTY);
      return Err(error_from_errno(errno));
    }
    standin::on_file_deleted(identity);
    return {};
  };
  auto result = run();
  if (!result) return standin::fail_void(result.error());
  return {};
}

namespace {

// Shared by both rename information classes. The source is the handle's current host path, and the
// handle's own identity lets rename_host recognise a mere change of case.
Win32Result<void> rename_by_handle(const Handle& handle, std::u16string_view name, bool replace,
                                   bool posix) {
  QM_ASSIGN_OR_RETURN(FileObject* file, standin::file_object(handle));
  if (!(file->access() & DELETE)) return Err(ERROR_ACCESS_DENIED);
  QM_ASSIGN_OR_RETURN(std::string from, standin::host_path_of(handle));
  // With a handle to `C:\dir\a.txt`, the name `b.txt` becomes `C:\dir\b.txt`. A name with a
  // separator or colon is resolved as a path of its own.
  bool bare = name.find_first_of(u"\\/:") == std::u16string_view::npos;
  standin::HostPath target;
  if (bare) {
    // A bare name renames within the same directory.
    std::u16string directory = standin::to_windows_path(standin::parent_of(from));
    // Tested first because the Windows form of a root directory can already end with the
    // separator.
    if (directory.back() != u'\\') directory += u'\\';
    QM_ASSIGN_OR_RETURN(target, standin::resolve_path(directory + std::u16string(name)));
  } else {
    QM_ASSIGN_OR_RETURN(target, standin::resolve_path(name));
  }
  if (target.is_pipe) return Err(ERROR_INVALID_NAME);
  if (!target.parent_exists) return Err(ERROR_PATH_NOT_FOUND);
  // Without POSIX semantics a target that is open in this process blocks the rename. With them, it
  // is enough that its opens share delete.
  return standin::rename_host(from, target, replace, !posix, file->identity());
}

}  // namespace

Win32Result<void> SetFileInformationByHandle(const Handle& handle, const FileRenameInfo& info) {
  QM_WIN32_FAULT("SetFileInformationByHandle");
  auto result = rename_by_handle(handle, info.file_name, info.replace_if_exists, false);
  if (!result) return standin::fail_void(result.error());
  return {};
}

Win32Result<void> SetFileInformationByHandle(const Handle& handle, const FileRenameInfoEx& info) {
  QM_WIN32_FAULT("SetFileInformationByHandle");
  auto result = rename_by_handle(handle, info.file_name,
                                 info.flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS,
                                 info.flags & FILE_RENAME_FLAG_POSIX_SEMANTICS);
  if (!result) return standin::fail_void(result.error());
  return {};
}

// Only marks or unmarks the file object; the deletion happens in ~FileObject once the last handle
// is gone. Until then a call with `delete_file` false takes the mark back.
Win32Result<void> SetFileInformationByHandle(const Handle& handle,
                                             const FileDispositionInfo& info) {
  QM_WIN32_FAULT("SetFileInformationByHandle");
  QM_ASSIGN_OR_RETURN(FileObject* file, open_file(handle));
  if (!(file->access() & DELETE)) return standin::fail_void(ERROR_ACCESS_DENIED);
  // The test reflects this moment only. If entries are added before the close, the rmdir in
  // ~FileObject fails and the directory stays.
  if (info.delete_file && file->is_directory()) {
    auto path = standin::host_path_of(handle);
    if (!path) return standin::fail_void(path.error());
    // A directory that is not empty cannot be marked for deletion.
    int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      DIR* dir = ::fdopendir(fd);
      bool empty = true;
      // Each directory lists "." and ".." itself, so only another entry makes it non-empty.
      while (struct dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) {
          empty = false;
          break;
        }
      }
      // fdopendir takes over the descriptor, so closedir closes it too. Only if fdopendir failed
      // is it still ours to close.
      if (dir) ::closedir(dir); else ::close(fd);
      if (!empty) return standin::fail_void(ERROR_DIR_NOT_EMPTY);
    }
  }
  file->set_delete_on_close(info.delete_file);
  return {};
}

namespace {

Win32Result<std::u16string> final_path(const Handle& handle, DWORD flags) {
  if (flags & ~(FILE_NAME_OPENED | VOLUME_NAME_NONE)) {
    // Only drive-letter and volume-less names exist in this namespace.
    if ((flags & 0x7) != VOLUME_NAME_DOS && (flags & 0x7) != VOLUME_NAME_NONE) {
      return Err(ERROR_INVALID_PARAMETER);
    }
  }
  QM_ASSIGN_OR_RETURN(std::string host, standin::host_path_of(handle));
  std::u16string windows = standin::to_windows_path(host);
  // Drops the drive letter and colon: `C:\dir\a.txt` becomes `\dir\a.txt`.
  if ((flags & 0x7) == VOLUME_NAME_NONE) return windows.substr(2);
  // The default form carries the `\\?\` prefix, as the Windows call gives it.
  return u"\\\\?\\" + windows;
}

// A text of 5 characters needs room for 6. With a buffer of 5 nothing is written and 6 is
// returned; with 6 the text and its terminator are copied and 5 is returned. A result not below
// the buffer's size therefore means it was too small.
DWORD copy_with_size_protocol(const std::u16string& text, std::span<char16_t> buffer) {
  if (buffer.size() < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer.begin());
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace

Win32Result<DWORD> GetFinalPathNameByHandleW(const Handle& handle, std::span<char16_t> buffer,
                                             DWORD flags) {
  QM_WIN32_FAULT("GetFinalPathNameByHandleW");
  auto path = final_path(handle, flags);
  if (!path) return standin::fail<DWORD>(path.error());
  return copy_with_size_protocol(*path, buffer);
}

// The same lookup returned as a string, without the buffer protocol. It shares the fault name of
// the buffer form.
Win32Result<std::u16string> final_path_name(const Handle& handle, DWORD flags) {
  QM_WIN32_FAULT("GetFinalPathNameByHandleW");
  auto path = final_path(handle, flags);
  if (!path) return standin::fail<std::u16string>(path.error());
  return *path;
}

namespace {

// Compares half-open ranges: 0 to 10 and 10 to 15 do not overlap. An end that would wrap is set to
// the maximum. An empty range strictly inside another counts as overlapping it.
bool overlaps(std::uint64_t a, std::uint64_t a_length, std::uint64_t b, std::uint64_t b_length) {
  std::uint64_t a_end = a + a_length < a ? UINT64_MAX : a + a_length;
  std::uint64_t b_end = b + b_length < b ? UINT64_MAX : b + b_length;
  return a < b_end && b < a_end;
}

// The host range of a Windows range: off_t is signed, so a range that
// reaches past its top becomes "to the end" (length 0).
Win32Result<struct flock> host_range(std::uint64_t offset, std::uint64_t length, short type) {
  // A start that does not fit in off_t cannot be expressed on the host at all, unlike a length,
  // which can be cut short.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Err(ERROR_INVALID_PARAMETER);
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  // Locking from offset 0 with the largest 64-bit length gives l_len 0. Since 0 means "to the end"
  // on the host, callers must keep a Windows range of length 0 away from this function.
  range.l_len = length > static_cast<std::uint64_t>(INT64_MAX) - offset ? 0
                                                                       : static_cast<off_t>(length);
  // Open-file-description locks require this field to be 0.
  range.l_pid = 0;
  return range;
}

}  // namespace

// Keeps two records of a lock: the host's, which other open files see, and the object's own list.
// The list is needed because the host would treat a second request through the same open file as a
// change of the existing lock, not as a conflict.
Win32Result<void> LockFileEx(const Handle& handle, DWORD flags, DWORD reserved, DWORD bytes_low,
                             DWORD bytes_high, const Overlapped& overlapped) {
  QM_WIN32_FAULT("LockFileEx");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(FileObject* file, standin::file_object(handle));
    if (reserved != 0) return Err(ERROR_INVALID_PARAMETER);
    if (!(file->access() & (FILE_READ_DATA | standin::kWriteAccess))) {
      return Err(ERROR_ACCESS_DENIED);
    }
    // Joins the two halves: OffsetHigh 1 and Offset 5 give 4294967301.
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
    // An empty range goes only into the object's list, because on the host length 0 would lock
    // everything from the offset on.
    if (length != 0) {
      QM_ASSIGN_OR_RETURN(struct flock range, host_range(offset, length, exclusive ? F_WRLCK : F_RDLCK));
      int command = flags & LOCKFILE_FAIL_IMMEDIATELY ? F_OFD_SETLK : F_OFD_SETLKW;
      while (::fcntl(file->fd(), command, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Err(ERROR_LOCK_VIOLATION);
        // The host answers EBADF when the descriptor's open mode does not allow this kind of lock,
        // such as an exclusive lock on a file it could open only for reading.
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

// Releases exactly one earlier lock, and the range must match it in both offset and length; part
// of a locked range cannot be unlocked. Shared locks taken twice on one range need two calls.
Win32Result<void> UnlockFileEx(const Handle& handle, DWORD reserved, DWORD bytes_low,
                               DWORD bytes_high, const Overlapped& overlapped) {
  QM_WIN32_FAULT("UnlockFileEx");
  auto run = [&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(FileObject* file, standin::file_object(handle));
    if (reserved != 0) return Err(ERROR_INVALID_PARAMETER);
    std::uint64_t offset = (std::uint64_t(overlapped.OffsetHigh) << 32) | overlapped.Offset;
    std::uint64_t length = (std::uint64_t(bytes_high) << 32) | bytes_low;
    std::lock_guard lock(file->lock_mutex);
    auto found = std::find_if(file->locks.begin(), file->locks.end(), [&](const auto& held) {
      return held.offset == offset && held.length == length;
    });
    if (found == file->locks.end()) return Err(ERROR_NOT_LOCKED);
    // Removed before the host is asked, so the restoring loop below does not take the released
    // lock again.
    file->locks.erase(found);
    if (length == 0) return {};
    QM_ASSIGN_OR_RETURN(struct flock range, host_range(offset, length, F_UNLCK));
    if (::fcntl(file->fd(), F_OFD_SETLK, &range) != 0) return Err(error_from_errno(errno));
    // The host merges the ranges of one open file; put back the parts that
    // other ranges of this file object still hold.
    for (const auto& held : file->locks) {
      // With shared locks on 0 to 10 and 5 to 15, releasing the first also clears bytes 5 to 9 on
      // the host, so the second is set again in full. Empty locks are skipped, since the host has
      // nothing of them.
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

namespace {

// A variable's value as a Windows path: host paths ("/...") are shown as Z:.
std::optional<std::u16string> path_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the search in temp_directory goes on to the next one.
  if (!value || !*value) return std::nullopt;
  if (value[0] == '/') return standin::to_windows_path(value);
  return utf8_to_utf16(value);
}

// The first of TMP, TEMP and USERPROFILE that is set wins, with the Windows directory as the last
// resort. The result ends with a separator; whether the directory exists is not tested here.
Win32Result<std::u16string> temp_directory() {
  std::u16string directory;
  if (auto tmp = path_variable("TMP")) {
    directory = *tmp;
  } else if (auto temp = path_variable("TEMP")) {
    directory = *temp;
  } else if (auto profile = path_variable("USERPROFILE")) {
    directory = *profile;
  } else {
    QM_RETURN_IF_ERROR(standin::drive_c());
    directory = u"C:\\Windows";
  }
  // The full form of the value, as GetFullPathNameW would give it.
  auto parsed = standin::parse_windows_path(directory);
  // Rebuilds the path from its parts with single backslashes. A value that is not a drive path is
  // kept as written.
  if (parsed && parsed->kind == standin::ParsedWindowsPath::Kind::Drive) {
    directory = std::u16string{parsed->drive, u':'};
    for (const auto& component : parsed->components) directory += u"\\" + component;
  }
  if (directory.empty() || directory.back() != u'\\') directory += u'\\';
  return directory;
}

}  // namespace

Win32Result<DWORD> GetTempPathW(std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetTempPathW");
  auto directory = temp_directory();
  if (!directory) return standin::fail<DWORD>(directory.error());
  return copy_with_size_protocol(*directory, buffer);
}

Win32Result<DWORD> GetTempPath2W(std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetTempPath2W");
  auto directory = temp_directory();
  if (!directory) return standin::fail<DWORD>(directory.error());
  return copy_with_size_protocol(*directory, buffer);
}

// Returns the string directly and shares its fault name with GetTempPath2W, so a fault set for
// that name is meant for both.
Win32Result<std::u16string> temp_path() {
  QM_WIN32_FAULT("GetTempPath2W");
  auto directory = temp_directory();
  if (!directory) return standin::fail<std::u16string>(directory.error());
  return *directory;
}

Win32Result<std::u16string> windows_directory() {
  QM_WIN32_FAULT("GetWindowsDirectoryW");
  // Called for its failure only; the path returned below is fixed.
  auto drive = standin::drive_c();
  if (!drive) return standin::fail<std::u16string>(drive.error());
  return std::u16string(u"C:\\Windows");
}

}  // namespace quillmere::win32
