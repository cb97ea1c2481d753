#include "win32/standin/share_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "win32/standin/file_host.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/ofd_lock.h"

namespace quillmere::win32::standin {
namespace {

// The bytes of a record. Opens hold shared locks on them; a test for an
// exclusive lock through another open description finds the holders.
constexpr off_t kOpenByte = 0;
constexpr off_t kHasRead = 1, kHasWrite = 2, kHasDelete = 3;
constexpr off_t kDeniesRead = 4, kDeniesWrite = 5, kDeniesDelete = 6;
constexpr off_t kGateByte = 7;
// The pending-delete mark is content, not a lock: it outlives the open that set it.
constexpr off_t kPendingOffset = 16;

Win32Result<std::string> record_path(const FileIdentity& identity, bool create_directory) {
  QM_ASSIGN_OR_RETURN(std::string directory, machine_state_path("opens"));
  if (create_directory && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(error_from_errno(errno));
  }
  return directory + "/" + std::to_string(identity.volume_serial) + "-" +
         std::to_string(identity.file_index);
}

bool pending(int fd) {
  char mark = 0;
  return ::pread(fd, &mark, 1, kPendingOffset) == 1 && mark == '1';
}

void mark_pending(int fd, bool value) {
  char mark = value ? '1' : '0';
  (void)!::pwrite(fd, &mark, 1, kPendingOffset);
}

// The object's record, open and with its gate taken. A record found removed
// once the gate is ours (its last open left meanwhile) is opened anew.
Win32Result<int> open_gated(const std::string& path, bool create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return Err(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
    if (set_lock(fd, F_WRLCK, kGateByte, 1, true) != 0) {
      int error = errno;
      ::close(fd);
      return Err(error_from_errno(error));
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  return Err(ERROR_SHARING_VIOLATION);
}

void open_gate(int fd) { (void)set_lock(fd, F_UNLCK, kGateByte, 1, false); }

}  // namespace

Win32Result<std::unique_ptr<ShareRecord>> ShareRecord::open(const FileIdentity& identity,
                                                            DWORD access, DWORD share) {
  QM_ASSIGN_OR_RETURN(std::string path, record_path(identity, false));
  auto gated = open_gated(path, true);
  if (!gated && gated.error() == ERROR_FILE_NOT_FOUND) {
    // The first record of this machine root: its folder is made once.
    QM_RETURN_IF_ERROR(record_path(identity, true));
    gated = open_gated(path, true);
  }
  if (!gated) return Err(gated.error());
  int fd = *gated;
  std::unique_ptr<ShareRecord> record(new ShareRecord(fd, path));
  bool others = held_elsewhere(fd, kOpenByte);
  if (pending(fd)) {
    // A pending delete whose opens all died with their processes is over.
    if (others) {
      open_gate(fd);
      return Err(ERROR_ACCESS_DENIED);
    }
    mark_pending(fd, false);
  }
  // An open without data or delete access is not subject to share modes,
  // and it restricts no later open.
  bool governed = access & (kReadAccess | kWriteAccess | DELETE);
  struct Right {
    bool has;
    bool shares;
    off_t has_byte;
    off_t denies_byte;
  };
  const Right rights[] = {
      {(access & kReadAccess) != 0, (share & FILE_SHARE_READ) != 0, kHasRead, kDeniesRead},
      {(access & kWriteAccess) != 0, (share & FILE_SHARE_WRITE) != 0, kHasWrite, kDeniesWrite},
      {(access & DELETE) != 0, (share & FILE_SHARE_DELETE) != 0, kHasDelete, kDeniesDelete},
  };
  if (governed && others) {
    for (const Right& right : rights) {
      if ((right.has && held_elsewhere(fd, right.denies_byte)) ||
          (!right.shares && held_elsewhere(fd, right.has_byte))) {
        open_gate(fd);
        return Err(ERROR_SHARING_VIOLATION);
      }
    }
  }
  bool taken = set_lock(fd, F_RDLCK, kOpenByte, 1, false) == 0;
  if (governed) {
    for (const Right& right : rights) {
      if (right.has) taken = taken && set_lock(fd, F_RDLCK, right.has_byte, 1, false) == 0;
      if (!right.shares) taken = taken && set_lock(fd, F_RDLCK, right.denies_byte, 1, false) == 0;
    }
  }
  int error = errno;
  open_gate(fd);
  if (!taken) return Err(error_from_errno(error));
  return record;
}

ShareRecord::~ShareRecord() {
  if (fd_ >= 0) ::close(fd_);
}

Win32Result<void> ShareRecord::set_delete_pending(bool value) {
  if (set_lock(fd_, F_WRLCK, kGateByte, 1, true) != 0) return Err(error_from_errno(errno));
  mark_pending(fd_, value);
  open_gate(fd_);
  return {};
}

void ShareRecord::close(bool delete_on_close, const std::function<void()>& remove_name) {
  if (fd_ < 0) return;
  if (set_lock(fd_, F_WRLCK, kGateByte, 1, true) == 0) {
    (void)set_lock(fd_, F_UNLCK, 0, kGateByte, false);  // every byte but the gate
    if (delete_on_close) mark_pending(fd_, true);
    if (!held_elsewhere(fd_, kOpenByte)) {
      if (pending(fd_)) remove_name();
      // The last open: the record goes; an opener already waiting for the
      // gate finds it removed and makes a new one.
      ::unlink(path_.c_str());
    }
  }
  ::close(fd_);  // releases the gate
  fd_ = -1;
}

Win32Result<void> check_delete_sharing(const FileIdentity& identity, const ShareRecord* except) {
  QM_ASSIGN_OR_RETURN(std::string path, record_path(identity, false));
  auto opened = open_gated(path, false);
  if (!opened) {
    if (opened.error() == ERROR_FILE_NOT_FOUND) return {};  // no open anywhere
    return Err(opened.error());
  }
  // Through the excepted open's own description its locks do not count.
  int probe = except ? except->fd_ : *opened;
  bool refused = held_elsewhere(probe, kDeniesDelete);
  ::close(*opened);
  if (refused) return Err(ERROR_SHARING_VIOLATION);
  return {};
}

bool is_open_anywhere(const FileIdentity& identity) {
  auto path = record_path(identity, false);
  if (!path) return false;
  int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool open = held_elsewhere(fd, kOpenByte);
  ::close(fd);
  return open;
}

}  // namespace quillmere::win32::standin
