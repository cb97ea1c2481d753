#include "win32/standin/share_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "win32/standin/file_host.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/ofd_lock.h"
#include "win32/standin/security_hooks.h"

namespace quillmere::win32::standin {
namespace {

// The bytes of a record. Opens hold shared locks on them; a test for an
// exclusive lock through another open description finds the holders.
constexpr off_t kOpenByte = 0;
constexpr off_t kHasRead = 1, kHasWrite = 2, kHasDelete = 3;
constexpr off_t kDeniesRead = 4, kDeniesWrite = 5, kDeniesDelete = 6;
constexpr off_t kGateByte = 7;
// Held by the opens made with delete-on-close.
constexpr off_t kDeleteOnCloseByte = 8;
// The marks are content, not locks: they outlive the open that set them.
// "Armed": an open with delete-on-close was made; once none holds its byte
// any more, the object is pending delete as its close would have made it.
constexpr off_t kPendingOffset = 16;
constexpr off_t kArmedOffset = 17;
// The name a pending delete removes, to the end of the record.
constexpr off_t kNameOffset = 24;

// Without `create_directory` the path is only named: a missing folder (or
// machine root) shows as a missing record, and only the call that makes a
// record makes them.
Win32Result<std::string> record_path(const FileIdentity& identity, bool create_directory) {
  std::string directory = machine_root() + "/opens";
  if (create_directory) {
    QM_ASSIGN_OR_RETURN(directory, machine_state_path("opens"));
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return Err(error_from_errno(errno));
    }
  }
  return directory + "/" + std::to_string(identity.volume_serial) + "-" +
         std::to_string(identity.file_index);
}

// The marks lie past this size: a shorter record holds none, which its size
// (known from the stat every gated step makes) tells without reading it.
constexpr off_t kUnmarkedSize = kPendingOffset;
constexpr off_t kSizeUnknown = -1;

bool marked(int fd, off_t offset, off_t size = kSizeUnknown) {
  if (size != kSizeUnknown && size <= offset) return false;
  char mark = 0;
  return ::pread(fd, &mark, 1, offset) == 1 && mark == '1';
}

void set_mark(int fd, off_t offset, bool value) {
  char mark = value ? '1' : '0';
  (void)!::pwrite(fd, &mark, 1, offset);
}

void write_name(int fd, const std::string& host_path) {
  if (host_path.empty()) return;
  (void)!::pwrite(fd, host_path.data(), host_path.size(), kNameOffset);
  (void)!::ftruncate(fd, kNameOffset + static_cast<off_t>(host_path.size()));
}

std::string read_name(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= kNameOffset) return {};
  std::string name(static_cast<std::size_t>(st.st_size - kNameOffset), '\0');
  ssize_t n = ::pread(fd, name.data(), name.size(), kNameOffset);
  name.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return name;
}

// Under the gate: whether the object is pending delete, counting an open
// with delete-on-close that is gone (closed or died) as its close would.
// `size`: the record's size as the gate holder saw it.
bool delete_pending(int fd, off_t size = kSizeUnknown) {
  if (size != kSizeUnknown && size <= kUnmarkedSize) return false;
  return marked(fd, kPendingOffset, size) ||
         (marked(fd, kArmedOffset, size) && !held_elsewhere(fd, kDeleteOnCloseByte));
}

// A record gated by this open, with the size it had once the gate was taken.
struct GatedRecord {
  int fd;
  off_t size;
};

// Without its gate: true when the record at `path` is missing or too short
// to hold a mark, so that no pending delete can be waiting on it. A mark set
// a moment later is one the caller could have missed with the gate as well.
bool surely_unmarked(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || st.st_size <= kUnmarkedSize;
}

// Under the gate of a pending record whose opens have all gone without one
// of them removing the name (their processes died): the name goes now, if
// it still names the object, and then the record.
void remove_abandoned(int fd, const std::string& record, const FileIdentity& identity) {
  std::string name = read_name(fd);
  struct stat st;
  if (!name.empty() && ::lstat(name.c_str(), &st) == 0 && identity_of(st) == identity) {
    bool directory = S_ISDIR(st.st_mode);
    bool last = directory || st.st_nlink <= 1;
    int rc = directory ? ::rmdir(name.c_str()) : ::unlink(name.c_str());
    if (rc == 0 && last) on_file_deleted(identity);
  }
  ::unlink(record.c_str());
}

// The object's record, open and with its gate taken. A record found removed
// once the gate is ours (its last open left meanwhile) is opened anew.
Win32Result<GatedRecord> open_gated(const std::string& path, bool create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return Err(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
    if (set_lock(fd, F_WRLCK, kGateByte, 1, true) != 0) {
      int error = errno;
      ::close(fd);
      return Err(error_from_errno(error));
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return GatedRecord{fd, st.st_size};
    ::close(fd);
  }
  return Err(ERROR_SHARING_VIOLATION);
}

void open_gate(int fd) { (void)set_lock(fd, F_UNLCK, kGateByte, 1, false); }

// Records whose last open in this process found them clean (no mark, no
// name, no open anywhere), kept with their descriptors instead of removed.
// A clean record says what a missing one says, so keeping it changes no
// answer; it spares the next open of the object making a file (and the host
// filesystem an inode allocated and freed per open). The cache is bounded:
// the record kept longest ago goes when it is full, and all go when the
// process exits, each removed as a last close would remove it.
class KeptRecords {
 public:
  // The descriptor of the record at `path` with its gate taken, out of the
  // cache; ERROR_FILE_NOT_FOUND when none is kept or the kept one has been
  // removed since (another process dropped it; a new one may be there).
  Win32Result<GatedRecord> take_gated(const std::string& path) {
    int fd = -1;
    {
      std::lock_guard hold(mutex_);
      adopt();
      for (auto entry = kept_.begin(); entry != kept_.end(); ++entry) {
        if (entry->path == path) {
          fd = entry->fd;
          kept_.erase(entry);
          break;
        }
      }
    }
    if (fd < 0) return Err(ERROR_FILE_NOT_FOUND);
    struct stat st;
    if (set_lock(fd, F_WRLCK, kGateByte, 1, true) == 0 && ::fstat(fd, &st) == 0 &&
        st.st_nlink > 0) {
      return GatedRecord{fd, st.st_size};
    }
    ::close(fd);
    return Err(ERROR_FILE_NOT_FOUND);
  }

  // Takes over `fd`, a clean record at `path` whose gate is released.
  void keep(std::string path, int fd) {
    std::vector<Kept> dropped;
    {
      std::lock_guard hold(mutex_);
      adopt();
      if (!exit_hook_) {
        exit_hook_ = true;
        std::atexit([] { instance().drop_all(); });
      }
      for (auto entry = kept_.begin(); entry != kept_.end(); ++entry) {
        if (entry->path == path) {
          // The same record or one removed since: only the descriptor goes.
          ::close(entry->fd);
          kept_.erase(entry);
          break;
        }
      }
      if (kept_.size() == kCapacity) {
        dropped.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
      }
      kept_.push_back({std::move(path), fd});
      if (!dropped.empty()) sweep_some(dropped.front().path);
    }
    for (const Kept& record : dropped) drop(record);
  }

  void drop_all() {
    std::vector<Kept> dropped;
    {
      std::lock_guard hold(mutex_);
      adopt();
      dropped.swap(kept_);
    }
    for (const Kept& record : dropped) drop(record);
  }

  static KeptRecords& instance() {
    static KeptRecords* kept = new KeptRecords;
    return *kept;
  }

 private:
  static constexpr std::size_t kCapacity = 32;
  static constexpr int kSweptPerDrop = 2;
  struct Kept {
    std::string path;
    int fd;
  };

  // Removes the record unless an open or a mark has come to it meanwhile
  // (an abandoned pending delete stays for the call that finishes it).
  static void drop(const Kept& record) {
    struct stat st;
    if (set_lock(record.fd, F_WRLCK, kGateByte, 1, true) == 0 && ::fstat(record.fd, &st) == 0 &&
        st.st_nlink > 0 && !held_elsewhere(record.fd, kOpenByte) &&
        !delete_pending(record.fd, st.st_size)) {
      ::unlink(record.path.c_str());
    }
    ::close(record.fd);  // releases the gate
  }

  // Looks at the next few entries of the records folder and drops those no
  // open holds and no pending delete marks: records a process kept, or held
  // open, when it died. Each drop looks on from where the last one stopped,
  // so every leftover is met after a bounded number of drops. Under the
  // cache's mutex: the folder's position is the cache's.
  void sweep_some(const std::string& record) {
    std::string folder = record.substr(0, record.rfind('/'));
    if (folder != swept_folder_) {
      if (sweeping_) ::closedir(sweeping_);
      sweeping_ = ::opendir(folder.c_str());
      swept_folder_ = folder;
    }
    if (!sweeping_) return;
    for (int looked = 0; looked < kSweptPerDrop;) {
      struct dirent* entry = ::readdir(sweeping_);
      if (!entry) {
        ::rewinddir(sweeping_);
        return;
      }
      if (entry->d_name[0] == '.') continue;
      ++looked;
      std::string path = folder + "/" + entry->d_name;
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) drop({std::move(path), fd});
    }
  }

  // A child forked with the cache shares its descriptions with the parent,
  // and so their locks: it must not use or remove the parent's records, only
  // close its copies of them.
  void adopt() {
    pid_t self = ::getpid();
    if (owner_ == self) return;
    for (const Kept& record : kept_) ::close(record.fd);
    kept_.clear();
    if (sweeping_) ::closedir(sweeping_);
    sweeping_ = nullptr;
    swept_folder_.clear();
    owner_ = self;
  }

  std::mutex mutex_;
  pid_t owner_ = 0;
  bool exit_hook_ = false;
  std::vector<Kept> kept_;  // kept longest ago first
  std::string swept_folder_;
  DIR* sweeping_ = nullptr;
};

}  // namespace

Win32Result<std::unique_ptr<ShareRecord>> ShareRecord::open(const FileIdentity& identity,
                                                            DWORD access, DWORD share,
                                                            bool delete_on_close,
                                                            const std::string& host_path) {
  QM_ASSIGN_OR_RETURN(std::string path, record_path(identity, false));
  auto gated = KeptRecords::instance().take_gated(path);
  if (!gated) gated = open_gated(path, true);
  if (!gated && gated.error() == ERROR_FILE_NOT_FOUND) {
    // The first record of this machine root: its folder is made once.
    QM_RETURN_IF_ERROR(record_path(identity, true));
    gated = open_gated(path, true);
  }
  if (!gated) return Err(gated.error());
  int fd = gated->fd;
  std::unique_ptr<ShareRecord> record(new ShareRecord(fd, path, delete_on_close));
  bool others = held_elsewhere(fd, kOpenByte);
  if (delete_pending(fd, gated->size)) {
    if (others) {
      open_gate(fd);
      return Err(ERROR_ACCESS_DENIED);
    }
    // Its opens all died with their processes: the delete happens now, and
    // the record's destructor lets the gate go.
    remove_abandoned(fd, path, identity);
    return Err(ERROR_FILE_NOT_FOUND);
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
  // The bytes this open holds, each run of neighbours taken in one call.
  unsigned held = 1u << kOpenByte;
  if (governed) {
    for (const Right& right : rights) {
      if (right.has) held |= 1u << right.has_byte;
      if (!right.shares) held |= 1u << right.denies_byte;
    }
  }
  if (delete_on_close) held |= 1u << kDeleteOnCloseByte;
  bool taken = true;
  for (off_t start = 0; start <= kDeleteOnCloseByte && taken;) {
    if (!(held & (1u << start))) {
      ++start;
      continue;
    }
    off_t end = start;
    while (end <= kDeleteOnCloseByte && (held & (1u << end))) ++end;
    taken = set_lock(fd, F_RDLCK, start, end - start, false) == 0;
    start = end;
  }
  if (delete_on_close && taken) {
    set_mark(fd, kArmedOffset, true);
    write_name(fd, host_path);
  }
  int error = errno;
  open_gate(fd);
  if (!taken) return Err(error_from_errno(error));
  return record;
}

ShareRecord::~ShareRecord() {
  if (fd_ >= 0) ::close(fd_);
}

Win32Result<void> ShareRecord::set_delete_pending(bool value, const std::string& host_path) {
  if (set_lock(fd_, F_WRLCK, kGateByte, 1, true) != 0) return Err(error_from_errno(errno));
  set_mark(fd_, kPendingOffset, value);
  if (value) write_name(fd_, host_path);
  // Clearing it also clears what a gone open with delete-on-close left; one
  // that is still open makes the object pending again when it closes.
  if (!value && !delete_on_close_ && !held_elsewhere(fd_, kDeleteOnCloseByte)) {
    set_mark(fd_, kArmedOffset, false);
  }
  open_gate(fd_);
  return {};
}

void ShareRecord::close(bool delete_on_close, const std::function<void()>& remove_name) {
  if (fd_ < 0) return;
  if (set_lock(fd_, F_WRLCK, kGateByte, 1, true) == 0) {
    // Every byte but the gate; past it only the delete-on-close byte is ever
    // taken.
    (void)set_lock(fd_, F_UNLCK, 0, kGateByte, false);
    if (delete_on_close_) (void)set_lock(fd_, F_UNLCK, kGateByte + 1, 0, false);
    if (delete_on_close) set_mark(fd_, kPendingOffset, true);
    if (!held_elsewhere(fd_, kOpenByte)) {
      struct stat st;
      bool sized = ::fstat(fd_, &st) == 0;
      if (!delete_pending(fd_, sized ? st.st_size : kSizeUnknown)) {
        // The last open of an object that stays: its record is kept clean,
        // as a new one would be made.
        if (sized && (st.st_size == 0 || ::ftruncate(fd_, 0) == 0)) {
          open_gate(fd_);
          KeptRecords::instance().keep(std::move(path_), fd_);
          fd_ = -1;
          return;
        }
      } else {
        remove_name();
      }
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
  int fd = opened->fd;
  if (!except && !held_elsewhere(fd, kOpenByte) && delete_pending(fd, opened->size)) {
    remove_abandoned(fd, path, identity);
    ::close(fd);
    return Err(ERROR_FILE_NOT_FOUND);
  }
  // Through the excepted open's own description its locks do not count.
  int probe = except ? except->fd_ : fd;
  bool refused = held_elsewhere(probe, kDeniesDelete);
  ::close(fd);
  if (refused) return Err(ERROR_SHARING_VIOLATION);
  return {};
}

bool remove_abandoned_name(const FileIdentity& identity) {
  auto path = record_path(identity, false);
  if (!path || surely_unmarked(*path)) return false;
  auto opened = open_gated(*path, false);
  if (!opened) return false;
  bool abandoned =
      !held_elsewhere(opened->fd, kOpenByte) && delete_pending(opened->fd, opened->size);
  if (abandoned) remove_abandoned(opened->fd, *path, identity);
  ::close(opened->fd);
  return abandoned;
}

bool remove_abandoned_names_in(const std::string& host_directory) {
  DIR* dir = ::opendir(host_directory.c_str());
  if (!dir) return false;
  bool removed = false;
  while (struct dirent* entry = ::readdir(dir)) {
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) removed |= remove_abandoned_name(identity_of(st));
  }
  ::closedir(dir);
  return removed;
}

void note_renamed(const FileIdentity& identity, const std::string& host_path) {
  auto path = record_path(identity, false);
  if (!path || surely_unmarked(*path)) return;
  auto opened = open_gated(*path, false);
  if (!opened) return;
  if (marked(opened->fd, kPendingOffset, opened->size) ||
      marked(opened->fd, kArmedOffset, opened->size)) {
    write_name(opened->fd, host_path);
  }
  ::close(opened->fd);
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
