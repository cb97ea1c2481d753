#include "win32/standin/share_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "win32/fork_safe_mutex.h"
#include "win32/standin/file_host.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/ofd_lock.h"
#include "win32/standin/security_hooks.h"

namespace quillmere::win32::standin {
namespace {

// The bytes of a slot, from its start. Opens hold shared locks on them; a
// test for an exclusive lock through another open description finds the
// holders.
constexpr off_t kOpenByte = 0;
constexpr off_t kHasRead = 1, kHasWrite = 2, kHasDelete = 3;
constexpr off_t kDeniesRead = 4, kDeniesWrite = 5, kDeniesDelete = 6;
constexpr off_t kGateByte = 7;
// Held by the opens made with delete-on-close.
constexpr off_t kDeleteOnCloseByte = 8;
constexpr off_t kSlotSize = 16;
// File indexes below this have their slot in the table ".0"; the rest, in
// the tables named by their high bits, so that every slot's end stays a
// lock offset the host takes (below 2^63).
constexpr int kSlotIndexBits = 59;

// In an object's marks file. The marks are content, not locks: they outlive
// the open that set them. "Armed": an open with delete-on-close was made;
// once none holds its byte any more, the object is pending delete as its
// close would have made it.
constexpr off_t kPendingOffset = 16;
constexpr off_t kArmedOffset = 17;
// The name a pending delete removes, to the end of the file.
constexpr off_t kNameOffset = 24;
// The marks lie past this size: a shorter file holds none.
constexpr off_t kUnmarkedSize = kPendingOffset;

// Where an object's share state lives. Naming it makes nothing: a missing
// folder (or machine root) shows as a missing table, and only an open makes
// them.
struct Place {
  std::string table;
  off_t slot;  // the offset of the object's slot in the table
  std::string marks;
};

Place place_of(const FileIdentity& identity) {
  std::string directory = machine_root() + "/opens/";
  std::string volume = std::to_string(identity.volume_serial);
  constexpr std::uint64_t kLow = (std::uint64_t{1} << kSlotIndexBits) - 1;
  return {directory + volume + "." + std::to_string(identity.file_index >> kSlotIndexBits),
          static_cast<off_t>(identity.file_index & kLow) * kSlotSize,
          directory + volume + "-" + std::to_string(identity.file_index)};
}

// Descriptions of the tables that hold no lock, kept by the process for its
// next opens: a description serves any object of its table, so the opens of
// a process open each table about once.
class FreeDescriptions {
 public:
  // A description of `table` that holds no lock. `create` makes the table
  // (and its folder) when it is missing; without it a missing table is
  // ERROR_FILE_NOT_FOUND: no object of the volume has an open.
  // The caller checks that the table is still named (`still_the_table`).
  Win32Result<int> take(const std::string& table, bool create) {
    {
      std::lock_guard hold(mutex_);
      for (auto entry = free_.rbegin(); entry != free_.rend(); ++entry) {
        if (entry->table == table) {
          int fd = entry->fd;
          free_.erase(std::next(entry).base());
          return fd;
        }
      }
    }
    int fd = ::open(table.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0 && errno == ENOENT && create) {
      // The first open of this machine root: its folder is made once.
      QM_ASSIGN_OR_RETURN(std::string directory, machine_state_path("opens"));
      if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err(error_from_errno(errno));
      }
      fd = ::open(table.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT, 0600);
    }
    if (fd < 0) return Err(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
    return fd;
  }

  // Takes over `fd`, a description of `table` that holds no lock any more.
  void give_back(const std::string& table, int fd) {
    int dropped = -1;
    {
      std::lock_guard hold(mutex_);
      if (free_.size() == kCapacity) {
        dropped = free_.front().fd;
        free_.erase(free_.begin());
      }
      free_.push_back({table, fd});
    }
    if (dropped >= 0) ::close(dropped);
  }

  static FreeDescriptions& instance() {
    static FreeDescriptions* free = [] {
      auto* made = new FreeDescriptions;
      // A child forked with the list shares its descriptions with the
      // parent, and so the locks the parent takes through them later: it
      // only closes its copies.
      ::pthread_atfork(nullptr, nullptr, [] {
        FreeDescriptions& self = instance();
        for (const Free& entry : self.free_) ::close(entry.fd);
        self.free_.clear();
      });
      return made;
    }();
    return *free;
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  struct Free {
    std::string table;
    int fd;
  };

  ForkSafeMutex mutex_;
  std::vector<Free> free_;  // given back longest ago first
  // Made at load (win32/fork_safe_mutex.h).
  static inline FreeDescriptions& made_at_load_ = instance();
};

// A table removed since the description was opened (a machine root torn
// down and made again) is one the other processes no longer see. `st` is
// the description's.
bool still_the_table(const struct stat& st) { return st.st_nlink > 0; }

// The table's size says whether any object of its volume may have marks:
// it grows to one byte before the first marks file is made and stays so, so
// that the opens of a volume that never had a pending delete look for none.
bool marks_possible(const struct stat& st) { return st.st_size > 0; }

void note_marks_possible(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && !marks_possible(st)) (void)!::ftruncate(fd, 1);
}

// A description of an existing table that it still names, with its `st`.
Win32Result<int> take_named(const std::string& table, struct stat& st) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    QM_ASSIGN_OR_RETURN(int fd, FreeDescriptions::instance().take(table, false));
    if (::fstat(fd, &st) == 0 && still_the_table(st)) return fd;
    ::close(fd);
  }
  return Err(ERROR_SHARING_VIOLATION);
}

int gate(int fd, off_t slot) { return set_lock(fd, F_WRLCK, slot + kGateByte, 1, true); }

void open_gate(int fd, off_t slot) { (void)set_lock(fd, F_UNLCK, slot + kGateByte, 1, false); }

// The gate and every byte of the slot let go; the description serves again.
void give_back(const std::string& table, int fd, off_t slot) {
  if (set_lock(fd, F_UNLCK, slot, kSlotSize, false) == 0) {
    FreeDescriptions::instance().give_back(table, fd);
  } else {
    ::close(fd);
  }
}

// An object's marks file, open, or none (fd -1). Read and written under the
// object's gate.
class Marks {
 public:
  // `create` makes the file when it is missing (the table's description
  // `table_fd` says first that marks are possible); without it, `possible`
  // false says there is none without a look.
  Marks(const std::string& path, bool create, bool possible = true, int table_fd = -1) {
    if (create) note_marks_possible(table_fd);
    if (!create && !possible) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
  }
  ~Marks() {
    if (fd_ >= 0) ::close(fd_);
  }
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;

  bool exist() const { return fd_ >= 0; }

  bool marked(off_t offset) const {
    if (fd_ < 0 || size_ <= offset) return false;
    char mark = 0;
    return ::pread(fd_, &mark, 1, offset) == 1 && mark == '1';
  }

  void set(off_t offset, bool value) {
    if (fd_ < 0) return;
    char mark = value ? '1' : '0';
    if (::pwrite(fd_, &mark, 1, offset) == 1 && size_ <= offset) size_ = offset + 1;
  }

  void write_name(const std::string& host_path) {
    if (fd_ < 0 || host_path.empty()) return;
    (void)!::pwrite(fd_, host_path.data(), host_path.size(), kNameOffset);
    size_ = kNameOffset + static_cast<off_t>(host_path.size());
    (void)!::ftruncate(fd_, size_);
  }

  std::string name() const {
    if (fd_ < 0 || size_ <= kNameOffset) return {};
    std::string name(static_cast<std::size_t>(size_ - kNameOffset), '\0');
    ssize_t n = ::pread(fd_, name.data(), name.size(), kNameOffset);
    name.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return name;
  }

  // Under the gate: whether the object is pending delete, counting an open
  // with delete-on-close that is gone (closed or died) as its close would.
  // `table_fd` is a description of the object's table, `slot` its slot.
  bool delete_pending(int table_fd, off_t slot) const {
    if (fd_ < 0 || size_ <= kUnmarkedSize) return false;
    return marked(kPendingOffset) ||
           (marked(kArmedOffset) && !held_elsewhere(table_fd, slot + kDeleteOnCloseByte));
  }

 private:
  int fd_ = -1;
  off_t size_ = 0;
};

// Without the gate: true when the object's marks file is missing or too
// short to hold a mark, so that no pending delete can be waiting on it. A
// mark set a moment later is one the caller could have missed with the gate
// as well.
bool surely_unmarked(const Place& place) {
  struct stat st;
  auto fd = take_named(place.table, st);
  if (!fd) return true;  // no table: no marks on the volume
  bool possible = marks_possible(st);
  FreeDescriptions::instance().give_back(place.table, *fd);
  return !possible || ::stat(place.marks.c_str(), &st) != 0 || st.st_size <= kUnmarkedSize;
}

// Under the gate of a pending object whose opens have all gone without one
// of them removing the name (their processes died): the name goes now, if
// it still names the object, and then the marks.
void remove_abandoned(const Marks& marks, const Place& place, const FileIdentity& identity) {
  std::string name = marks.name();
  struct stat st;
  if (!name.empty() && ::lstat(name.c_str(), &st) == 0 && identity_of(st) == identity) {
    bool directory = S_ISDIR(st.st_mode);
    bool last = directory || st.st_nlink <= 1;
    int rc = directory ? ::rmdir(name.c_str()) : ::unlink(name.c_str());
    if (rc == 0 && last) on_file_deleted(identity);
  }
  ::unlink(place.marks.c_str());
}

// A description of the object's table with the object's gate taken, and
// whether marks are possible on the volume. Without `create`,
// ERROR_FILE_NOT_FOUND when the volume has no table (no open anywhere).
struct Gated {
  int fd;
  bool marks_possible;
};

Win32Result<Gated> gated(const Place& place, bool create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    QM_ASSIGN_OR_RETURN(int fd, FreeDescriptions::instance().take(place.table, create));
    if (gate(fd, place.slot) != 0) {
      int error = errno;
      ::close(fd);
      return Err(error_from_errno(error));
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && still_the_table(st)) return Gated{fd, marks_possible(st)};
    ::close(fd);  // its gate goes with it; the next look opens the table anew
  }
  return Err(ERROR_SHARING_VIOLATION);
}

// Calls `visit(start, length)` for each run of neighbouring bits set in
// `bits`, up to bit `last`, so that a run of lock bytes costs one call; false
// at the first visit that returns false.
template <class Visit>
bool each_run(unsigned bits, off_t last, Visit visit) {
  for (off_t start = 0; start <= last;) {
    if (!(bits & (1u << start))) {
      ++start;
      continue;
    }
    off_t end = start;
    while (end <= last && (bits & (1u << end))) ++end;
    if (!visit(start, end - start)) return false;
    start = end;
  }
  return true;
}

}  // namespace

Win32Result<std::unique_ptr<ShareRecord>> ShareRecord::open(const FileIdentity& identity,
                                                            DWORD access, DWORD share,
                                                            bool delete_on_close,
                                                            const std::string& host_path) {
  Place place = place_of(identity);
  QM_ASSIGN_OR_RETURN(Gated opened, gated(place, true));
  const int fd = opened.fd;
  const off_t slot = place.slot;
  std::unique_ptr<ShareRecord> record(
      new ShareRecord(fd, slot, place.table, place.marks, delete_on_close, opened.marks_possible));
  bool others = held_elsewhere(fd, slot + kOpenByte);
  {
    Marks marks(place.marks, false, opened.marks_possible);
    if (marks.delete_pending(fd, slot)) {
      if (others) return Err(ERROR_ACCESS_DENIED);
      // Its opens all died with their processes: the delete happens now,
      // before the record lets the gate go.
      remove_abandoned(marks, place, identity);
      return Err(ERROR_FILE_NOT_FOUND);
    }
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
    // The bytes that would conflict; each run of neighbours is tested in one
    // call, as any lock another open holds on one of them refuses this open.
    unsigned tested = 0;
    for (const Right& right : rights) {
      if (right.has) tested |= 1u << right.denies_byte;
      if (!right.shares) tested |= 1u << right.has_byte;
    }
    if (!each_run(tested, kDeniesDelete, [&](off_t start, off_t length) {
          return !held_elsewhere(fd, slot + start, length);
        })) {
      return Err(ERROR_SHARING_VIOLATION);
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
  if (!each_run(held, kDeleteOnCloseByte, [&](off_t start, off_t length) {
        return set_lock(fd, F_RDLCK, slot + start, length, false) == 0;
      })) {
    return Err(error_from_errno(errno));
  }
  if (delete_on_close) {
    Marks marks(place.marks, true, true, fd);
    if (!marks.exist()) return Err(error_from_errno(errno));
    marks.set(kArmedOffset, true);
    marks.write_name(host_path);
  }
  open_gate(fd, slot);
  return record;
}

void ShareRecord::release() {
  if (fd_ < 0) return;
  give_back(table_, fd_, slot_);
  fd_ = -1;
}

ShareRecord::~ShareRecord() { release(); }

Win32Result<void> ShareRecord::set_delete_pending(bool value, const std::string& host_path) {
  if (gate(fd_, slot_) != 0) return Err(error_from_errno(errno));
  Marks marks(marks_, value, true, fd_);
  if (value) {
    if (!marks.exist()) {
      DWORD error = error_from_errno(errno);
      open_gate(fd_, slot_);
      return Err(error);
    }
    marks.set(kPendingOffset, true);
    marks.write_name(host_path);
  } else if (marks.exist()) {
    marks.set(kPendingOffset, false);
    // Clearing it also clears what a gone open with delete-on-close left;
    // one that is still open makes the object pending again when it closes.
    if (!delete_on_close_ && !held_elsewhere(fd_, slot_ + kDeleteOnCloseByte)) {
      marks.set(kArmedOffset, false);
    }
    // Marks that say nothing go: an object without marks is not pending.
    if (!marks.marked(kArmedOffset)) ::unlink(marks_.c_str());
  }
  open_gate(fd_, slot_);
  return {};
}

void ShareRecord::close(bool delete_on_close, const std::function<void()>& remove_name) {
  if (fd_ < 0) return;
  // On a volume that had no marks when this open was made, this open most
  // likely leaves none to act on: it lets every byte go at once, without the
  // gate, and only then looks at the table's size. Marks made before that
  // are seen by the look (their maker saw this open still there, so left the
  // name to the last open); marks made after it have an open of their maker
  // that sees this one gone. Only when marks are possible by then does the
  // close go on as below, as an open that is already gone.
  if (!delete_on_close && !delete_on_close_ && !marks_possible_at_open_ &&
      set_lock(fd_, F_UNLCK, slot_, kSlotSize, false) == 0) {
    struct stat st;
    if (::fstat(fd_, &st) == 0 && !marks_possible(st)) {
      FreeDescriptions::instance().give_back(table_, fd_);
      fd_ = -1;
      return;
    }
  }
  if (gate(fd_, slot_) != 0) {
    ::close(fd_);  // its locks go with it
    fd_ = -1;
    return;
  }
  // Every byte but the gate; past it only the delete-on-close byte is ever
  // taken.
  (void)set_lock(fd_, F_UNLCK, slot_, kGateByte, false);
  if (delete_on_close_) (void)set_lock(fd_, F_UNLCK, slot_ + kDeleteOnCloseByte, 1, false);
  {
    struct stat st;
    bool possible = ::fstat(fd_, &st) != 0 || marks_possible(st);
    Marks marks(marks_, delete_on_close, possible, fd_);
    if (delete_on_close) marks.set(kPendingOffset, true);
    if (marks.exist() && !held_elsewhere(fd_, slot_ + kOpenByte)) {
      // The last open: a pending object's name goes before any new open can
      // see it, and with it the marks; marks left otherwise say nothing.
      if (marks.delete_pending(fd_, slot_)) remove_name();
      ::unlink(marks_.c_str());
    }
  }
  release();
}

Win32Result<void> check_delete_sharing(const FileIdentity& identity, const ShareRecord* except) {
  Place place = place_of(identity);
  auto opened = gated(place, false);
  if (!opened) {
    if (opened.error() == ERROR_FILE_NOT_FOUND) return {};  // no open anywhere
    return Err(opened.error());
  }
  int fd = opened->fd;
  if (!except && !held_elsewhere(fd, place.slot + kOpenByte)) {
    Marks marks(place.marks, false, opened->marks_possible);
    if (marks.delete_pending(fd, place.slot)) {
      remove_abandoned(marks, place, identity);
      give_back(place.table, fd, place.slot);
      return Err(ERROR_FILE_NOT_FOUND);
    }
  }
  // Through the excepted open's own description its locks do not count.
  int probe = except ? except->fd_ : fd;
  bool refused = held_elsewhere(probe, place.slot + kDeniesDelete);
  give_back(place.table, fd, place.slot);
  if (refused) return Err(ERROR_SHARING_VIOLATION);
  return {};
}

bool remove_abandoned_name(const FileIdentity& identity) {
  Place place = place_of(identity);
  if (surely_unmarked(place)) return false;
  auto opened = gated(place, false);
  if (!opened) return false;
  bool abandoned = false;
  {
    Marks marks(place.marks, false);
    abandoned = !held_elsewhere(opened->fd, place.slot + kOpenByte) &&
                marks.delete_pending(opened->fd, place.slot);
    if (abandoned) remove_abandoned(marks, place, identity);
  }
  give_back(place.table, opened->fd, place.slot);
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
  Place place = place_of(identity);
  if (surely_unmarked(place)) return;
  auto opened = gated(place, false);
  if (!opened) return;
  {
    Marks marks(place.marks, false);
    if (marks.marked(kPendingOffset) || marks.marked(kArmedOffset)) marks.write_name(host_path);
  }
  give_back(place.table, opened->fd, place.slot);
}

bool is_open_anywhere(const FileIdentity& identity) {
  Place place = place_of(identity);
  struct stat st;
  auto fd = take_named(place.table, st);
  if (!fd) return false;
  bool open = held_elsewhere(*fd, place.slot + kOpenByte);
  FreeDescriptions::instance().give_back(place.table, *fd);
  return open;
}

}  // namespace quillmere::win32::standin
