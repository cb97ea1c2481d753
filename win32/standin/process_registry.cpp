#include "win32/standin/process_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/json_record.h"
#include "win32/fork_safe_mutex.h"
#include "win32/standin/file_host.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/process_object.h"

namespace quillmere::win32::standin {

constexpr auto json_record(const InheritedHandle*) {
  return json::record(
      "InheritedHandle", json::member<&InheritedHandle::value>("value"),
      json::member<&InheritedHandle::access>("access"),
      json::member<&InheritedHandle::flags>("flags"), json::member<&InheritedHandle::kind>("kind"),
      json::member<&InheritedHandle::state>("state"), json::member<&InheritedHandle::fds>("fds"));
}

constexpr auto json_record(const LoadedImage*) {
  return json::record("LoadedImage", json::member<&LoadedImage::program>("program"),
                      json::member<&LoadedImage::loader>("loader"));
}

constexpr auto json_record(const StartupRecord*) {
  return json::record("StartupRecord", json::member<&StartupRecord::command_line>("command_line"),
                      json::member<&StartupRecord::image>("image"),
                      json::member<&StartupRecord::mailbox_fd>("mailbox_fd"),
                      json::member<&StartupRecord::token>("token"),
                      json::member<&StartupRecord::handles>("handles"),
                      json::member<&StartupRecord::jobs>("jobs"),
                      json::member<&StartupRecord::desktop>("desktop"),
                      json::member<&StartupRecord::own_console>("own_console"),
                      json::member<&StartupRecord::show_window>("show_window"));
}

namespace {

// Values a process allocates itself stay below this; senders place theirs
// above it.
constexpr HandleValue kFirstIncomingValue = 0x40000000;

}  // namespace

namespace {

// Fields 4 (the parent's id) and 22 (the start time) of /proc/<pid>/stat.
struct StatFields {
  pid_t parent = 0;
  std::uint64_t start = 0;
};

std::optional<StatFields> stat_fields(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  // One read takes the whole line, well within the buffer.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0 || std::size_t(n) == sizeof buffer) return std::nullopt;
  std::string_view content(buffer, std::size_t(n));
  // The name in parentheses may hold spaces: count fields after the last ')'.
  std::size_t close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t position = close + 2;  // field 3
  StatFields fields;
  for (int field = 3; field < 22; ++field) {
    position = content.find(' ', position);
    if (position == std::string::npos) return std::nullopt;
    ++position;
    if (field == 3) {
      std::from_chars(content.data() + position, content.data() + content.size(), fields.parent);
    }
  }
  auto [end, error] =
      std::from_chars(content.data() + position, content.data() + content.size(), fields.start);
  if (error != std::errc()) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return fields->start;
}

std::optional<ProcessIdentity> ProcessIdentity::parse(std::string_view text) {
  ProcessIdentity identity;
  const char* end = text.data() + text.size();
  auto [a, e1] = std::from_chars(text.data(), end, identity.pid);
  if (e1 != std::errc() || a == end || *a != '-') return std::nullopt;
  auto [b, e2] = std::from_chars(a + 1, end, identity.start);
  if (e2 != std::errc() || b == end || *b != '-') return std::nullopt;
  auto [c, e3] = std::from_chars(b + 1, end, identity.serial);
  if (e3 != std::errc()) return std::nullopt;
  return identity;
}

std::optional<ProcessIdentity> identity_of(pid_t pid, int pidfd) {
  auto start = start_time_of(pid);
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start, pidfd_serial(pidfd)};
}

std::uint64_t pidfd_serial(int pidfd) {
  // The host has pidfds on their own file system or not: looked at once.
  static std::atomic<int> numbered{-1};
  if (numbered.load(std::memory_order_relaxed) < 0) {
    struct statfs fs;
    constexpr long kPidfdFileSystem = 0x50494446;  // "PIDF"
    if (::fstatfs(pidfd, &fs) != 0) return 0;
    numbered.store(long(fs.f_type) == kPidfdFileSystem ? 1 : 0, std::memory_order_relaxed);
  }
  struct stat st;
  if (numbered.load(std::memory_order_relaxed) == 0 || ::fstat(pidfd, &st) != 0) return 0;
  return std::uint64_t(st.st_ino);
}

ProcessIdentity current_identity() {
  // Worked out once per process: a forked child drops its creator's (the
  // layer's own starts exec at once and run none of this before).
  static std::atomic<const ProcessIdentity*> known{nullptr};
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr, [] { known.store(nullptr, std::memory_order_relaxed); });
  });
  if (const ProcessIdentity* found = known.load(std::memory_order_acquire)) return *found;
  pid_t pid = ::getpid();
  ProcessIdentity identity{pid, 0, 0};
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (auto read = pidfd >= 0 ? identity_of(pid, pidfd) : std::nullopt) {
    identity = *read;
  } else {
    identity.start = start_time_of(pid).value_or(0);
  }
  if (pidfd >= 0) ::close(pidfd);
  // Never freed: another thread may still be reading it.
  const ProcessIdentity* made = new ProcessIdentity(identity);
  const ProcessIdentity* expected = nullptr;
  if (!known.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return *expected;
  }
  return identity;
}

Win32Result<std::string> process_record_directory() {
  QM_ASSIGN_OR_RETURN(std::string directory, machine_state_path("processes"));
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(error_from_errno(errno));
  }
  return directory;
}

std::string process_record_path(const ProcessIdentity& process, const std::string& suffix) {
  // Only named, not made: a record outliving its machine (a late exit) must
  // not bring the machine root back.
  return machine_root() + "/processes/" + process.text() + suffix;
}

namespace {

// Opens a record with `open`, making the records' directory when it is
// missing: a reader's path needs no directory, so it is made only for a
// writer's first record on a machine. Only the directory itself is made:
// without the machine root the machine is gone (removed while one of its
// processes was still ending) and the open fails with ENOENT.
template <typename Open>
int open_making_directory(const std::string& path, Open open) {
  int fd = open();
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdir(parent_of(path).c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return open();
}

// Creates `path` holding `content`, appearing whole at once: written to an
// unnamed file that is then linked under the name. Fails with EEXIST when the
// name is taken: the first writer wins.
Win32Result<void> link_new_record(const std::string& path, std::string_view content) {
  std::string directory = parent_of(path);
  int fd = open_making_directory(
      path, [&] { return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
  std::string temporary;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, linked the same way.
    temporary = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Err(error_from_errno(errno));
  bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
  int error = written ? 0 : (errno ? errno : EIO);
  if (written) {
    std::string source = temporary.empty() ? "/proc/self/fd/" + std::to_string(fd) : temporary;
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(),
                 temporary.empty() ? AT_SYMLINK_FOLLOW : 0) != 0) {
      error = errno;
    }
  }
  ::close(fd);
  if (!temporary.empty()) ::unlink(temporary.c_str());
  if (error) return Err(error == EEXIST ? DWORD(ERROR_ALREADY_EXISTS) : error_from_errno(error));
  return {};
}

// The records this process wrote lately: a creator asks about the child it
// has just started (its token, say) without reading back what it wrote.
// Records never change once written, and an identity is never reused.
constexpr std::size_t kRecordsKept = 16;
ForkSafeMutex g_written_mutex;
std::vector<std::pair<ProcessIdentity, StartupRecord>> g_written;

void remember_written(const ProcessIdentity& process, const StartupRecord& record) {
  std::lock_guard lock(g_written_mutex);
  if (g_written.size() == kRecordsKept) g_written.erase(g_written.begin());
  g_written.emplace_back(process, record);
}

std::optional<StartupRecord> written_here(const ProcessIdentity& process) {
  std::lock_guard lock(g_written_mutex);
  for (const auto& [identity, record] : g_written) {
    if (identity == process) return record;
  }
  return std::nullopt;
}

}  // namespace

Win32Result<void> write_startup_record(const ProcessIdentity& process,
                                       const StartupRecord& record) {
  // The creator works on the machine now: its root is made when missing.
  QM_RETURN_IF_ERROR(machine_state_path("processes"));
  std::string path = process_record_path(process, ".start");
  // Written once, before the process runs, by its creator alone; another
  // process that looks it up meanwhile finds none or all of it.
  QM_RETURN_IF_ERROR(link_new_record(path, json::to_json(record)));
  remember_written(process, record);
  return {};
}

std::optional<StartupRecord> read_startup_record(const ProcessIdentity& process) {
  if (auto kept = written_here(process)) return kept;
  auto content = read_small_file(process_record_path(process, ".start"));
  if (!content) return std::nullopt;
  auto record = json::from_json<StartupRecord>(*content);
  if (!record) return std::nullopt;
  return std::move(*record);
}

namespace {

// The clock tick since boot from which processes of the machine may have
// records: none started before its records' directory was made (their
// ancestors, older still, neither), so a walk up from the host's processes
// ends where the machine began. Two seconds early, as the boot time has
// whole seconds and the first process is started just before the directory
// for its record is made. None without the directory: no record at all.
std::optional<std::uint64_t> first_recordable_tick() {
  struct statx st{};
  std::string directory = machine_root() + "/processes";
  if (::statx(AT_FDCWD, directory.c_str(), 0, STATX_BTIME, &st) != 0) return std::nullopt;
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  std::uint64_t boot = boot_time_seconds();
  if (!(st.stx_mask & STATX_BTIME) || per_second <= 0 ||
      std::uint64_t(st.stx_btime.tv_sec) < boot + 2) {
    return 0;
  }
  return (std::uint64_t(st.stx_btime.tv_sec) - boot - 2) * std::uint64_t(per_second);
}

}  // namespace

std::optional<StartupRecord> nearest_recorded_ancestor(pid_t pid, std::uint64_t start) {
  std::optional<std::uint64_t> first = first_recordable_tick();
  if (!first) return std::nullopt;
  // Bounded: a chain of ids read while processes come and go cannot loop
  // (a parent always started before its child), but stays short anyway.
  for (int step = 0; step < 256; ++step) {
    auto fields = stat_fields(pid);
    if (!fields || fields->start != start || fields->parent <= 0) return std::nullopt;
    pid_t parent = fields->parent;
    auto parent_fields = stat_fields(parent);
    if (parent_fields && parent_fields->start < *first && parent_fields->start <= start) {
      return std::nullopt;
    }
    int pidfd = int(::syscall(SYS_pidfd_open, parent, 0));
    std::optional<ProcessIdentity> identity =
        pidfd >= 0 ? identity_of(parent, pidfd) : std::nullopt;
    if (pidfd >= 0) ::close(pidfd);
    // A parent that started after its child is another process under a
    // reused id: the child was handed on meanwhile, and is read again.
    if (!identity || identity->start > start) continue;
    if (auto record = read_startup_record(*identity)) return record;
    pid = parent;
    start = identity->start;
  }
  return std::nullopt;
}

const std::optional<StartupRecord>& own_startup_record() {
  // Never destroyed: the last calls of the process's exit still run under
  // the token it holds.
  static const std::optional<StartupRecord>& record =
      *new std::optional<StartupRecord>(read_startup_record(current_identity()));
  return record;
}

bool record_exit_code(const ProcessIdentity& process, DWORD code) {
  return record_exit_code_at(process_record_path(process, ".exit"), code);
}

namespace {

// The start record of the process whose record is at `path`.
std::string start_record_beside(const std::string& path) {
  return path.substr(0, path.rfind('.')) + ".start";
}

// The file system keeps no attribute here, or there is no start record to
// keep one on: the process's own record file serves.
bool no_attribute_here(int error) { return error == ENOENT || error == ENOTSUP; }

struct RecordedExit {
  std::optional<DWORD> code;
  std::uint64_t time_ns = 0;
  bool in_file = false;  // to be read from the exit record file instead
};

RecordedExit exit_attribute(const std::string& start_record) {
  RecordedExit recorded;
  unsigned char value[kExitAttributeSize];
  ssize_t n = ::lgetxattr(start_record.c_str(), kExitAttribute, value, sizeof value);
  if (n < 0) {
    // A start record without the attribute: no end recorded yet.
    recorded.in_file = errno != ENODATA;
    return recorded;
  }
  if (std::size_t(n) != sizeof value) return recorded;
  DWORD code = 0;
  for (int i = 3; i >= 0; --i) code = (code << 8) | value[i];
  for (int i = 7; i >= 0; --i) recorded.time_ns = (recorded.time_ns << 8) | value[4 + i];
  recorded.code = code;
  return recorded;
}

}  // namespace

bool record_exit_code_at(const std::string& path, DWORD code) {
  // The first end (ExitProcess or TerminateProcess) wins: the attribute is
  // only ever created, and appears whole.
  unsigned char value[kExitAttributeSize];
  encode_exit_attribute(code, realtime_ns(), value);
  if (::lsetxattr(start_record_beside(path).c_str(), kExitAttribute, value, sizeof value,
                  XATTR_CREATE) == 0) {
    return true;
  }
  if (!no_attribute_here(errno)) return false;
  // A record already there costs no file: a later end mostly finds the
  // process's own.
  if (::access(path.c_str(), F_OK) == 0) return false;
  return bool(link_new_record(path, std::to_string(code)));
}

std::optional<DWORD> recorded_exit_code(const ProcessIdentity& process) {
  RecordedExit kept = exit_attribute(process_record_path(process, ".start"));
  if (!kept.in_file) return kept.code;
  auto content = read_small_file(process_record_path(process, ".exit"));
  if (!content) return std::nullopt;
  DWORD code = 0;
  auto [end, error] = std::from_chars(content->data(), content->data() + content->size(), code);
  if (error != std::errc()) return std::nullopt;
  return code;
}

std::optional<std::uint64_t> recorded_exit_time(const ProcessIdentity& process) {
  RecordedExit kept = exit_attribute(process_record_path(process, ".start"));
  if (!kept.in_file) {
    if (!kept.code) return std::nullopt;
    return kept.time_ns;
  }
  struct stat st;
  if (::stat(process_record_path(process, ".exit").c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t(st.st_mtim.tv_sec) * 1000000000ull + std::uint64_t(st.st_mtim.tv_nsec);
}

ForkSafeMutex g_prune_mutex;

void prune_stale_records() {
  static std::set<std::string> pruned;  // machine roots pruned by this process
  std::lock_guard lock(g_prune_mutex);
  auto directory = machine_state_path("processes");
  if (!directory || !pruned.insert(*directory).second) return;
  // A day keeps the exit codes that handles still held elsewhere may read.
  constexpr time_t kKeepSeconds = 24 * 60 * 60;
  // The directory holds every process of the last day: it is walked once an
  // hour on a machine, not by every process that starts one, whose start
  // would otherwise cost more with each launch of the day. The mark is set
  // before the walk, so that processes starting meanwhile do not walk too.
  constexpr time_t kWalkEverySeconds = 60 * 60;
  // The fine clock: a file's time stamp may be finer than the seconds
  // clock, and so a second ahead of it at the turn of a second, where a mark
  // just set would look as set in the future and let another walk through.
  time_t now = time_t(realtime_ns() / 1000000000ull);
  std::string mark = *directory + "/.pruned";
  struct stat marked;
  if (::stat(mark.c_str(), &marked) == 0 && now - marked.st_mtime < kWalkEverySeconds &&
      marked.st_mtime <= now) {
    return;
  }
  int mark_fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mark_fd >= 0) {
    (void)::futimens(mark_fd, nullptr);
    ::close(mark_fd);
  }
  DIR* listing = ::opendir(directory->c_str());
  if (!listing) return;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    auto identity = ProcessIdentity::parse(name.substr(0, name.find('.')));
    if (!identity) continue;
    // The age first: a young record stays whether or not its process runs.
    struct stat st;
    std::string path = *directory + "/" + std::string(name);
    if (::lstat(path.c_str(), &st) != 0 || now - st.st_mtime <= kKeepSeconds) continue;
    if (start_time_of(identity->pid) == identity->start) continue;  // still running
    // A start record holding a young exit code stays for the code's sake.
    if (name.ends_with(".start")) {
      RecordedExit kept = exit_attribute(path);
      if (kept.code && now - time_t(kept.time_ns / 1000000000ull) <= kKeepSeconds) continue;
    }
    ::unlink(path.c_str());
  }
  ::closedir(listing);
}

namespace {

// The counters this process reserved values from lately, kept open: a
// sender mostly places several handles into the process it has just started.
// The counter's lock belongs to the open file, which a forked child would
// share, so a child drops them.
struct OpenCounter {
  std::string path;  // the counter file's, which names the counter either way
  int fd = -1;
  bool on_record = false;  // the start record's attribute, not the file
};
constexpr std::size_t kCountersKept = 4;
ForkSafeMutex g_counters_mutex;
std::vector<OpenCounter> g_counters;  // the latest last

void drop_counters_after_fork() {
  for (const OpenCounter& counter : g_counters) ::close(counter.fd);
  g_counters.clear();
}

void forget_counter(const std::string& path) {
  for (auto it = g_counters.begin(); it != g_counters.end(); ++it) {
    if (it->path != path) continue;
    ::close(it->fd);
    g_counters.erase(it);
    return;
  }
}

// The open counter at `path` (mutex held): kept, or opened and kept. A
// process with a start record (`start_record`) counts in its attribute,
// unless `on_record` is false: the file system keeps none.
Win32Result<OpenCounter> counter_at(const std::string& path, const std::string& start_record,
                                    bool on_record) {
  for (auto it = g_counters.begin(); it != g_counters.end(); ++it) {
    if (it->path != path) continue;
    // A counter removed meanwhile (its process ended long ago) is opened
    // again by name.
    struct stat st;
    if ((on_record || !it->on_record) && ::fstat(it->fd, &st) == 0 && st.st_nlink > 0) {
      std::rotate(it, it + 1, g_counters.end());
      return g_counters.back();
    }
    ::close(it->fd);
    g_counters.erase(it);
    break;
  }
  // The start record is linked before the process's mailbox listens, so
  // every sender finds it, or none does.
  OpenCounter counter{path, -1, false};
  if (on_record) {
    counter.fd = ::open(start_record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (counter.fd < 0 && errno != ENOENT) return Err(error_from_errno(errno));
    counter.on_record = counter.fd >= 0;
  }
  if (counter.fd < 0) {
    counter.fd = open_making_directory(path, [&] {
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
  }
  if (counter.fd < 0) return Err(error_from_errno(errno));
  if (g_counters.size() == kCountersKept) {
    ::close(g_counters.front().fd);
    g_counters.erase(g_counters.begin());
  }
  g_counters.push_back(counter);
  return counter;
}

}  // namespace

Win32Result<HandleValue> reserve_incoming_value(const ProcessIdentity& process) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, drop_counters_after_fork); });
  // A sender, too, works on the machine now.
  QM_RETURN_IF_ERROR(machine_state_path("processes"));
  std::string path = process_record_path(process, ".values");
  std::string start_record = process_record_path(process, ".start");
  std::lock_guard lock(g_counters_mutex);
  for (bool on_record : {true, false}) {
    QM_ASSIGN_OR_RETURN(OpenCounter counter, counter_at(path, start_record, on_record));
    ::flock(counter.fd, LOCK_EX);
    char buffer[32] = {};
    ssize_t n = counter.on_record
                    ? ::fgetxattr(counter.fd, kValuesAttribute, buffer, sizeof buffer - 1)
                    : ::pread(counter.fd, buffer, sizeof buffer - 1, 0);
    if (n < 0 && counter.on_record && errno == ENOTSUP) {
      ::flock(counter.fd, LOCK_UN);
      forget_counter(path);
      continue;
    }
    HandleValue value = kFirstIncomingValue;
    if (n > 0) std::from_chars(buffer, buffer + n, value);
    std::string next = std::to_string(value + 4);
    bool stored = counter.on_record
                      ? ::fsetxattr(counter.fd, kValuesAttribute, next.data(), next.size(), 0) == 0
                      : ::pwrite(counter.fd, next.data(), next.size(), 0) == ssize_t(next.size());
    ::flock(counter.fd, LOCK_UN);
    if (!stored) return Err(ERROR_WRITE_FAULT);
    return value;
  }
  return Err(ERROR_WRITE_FAULT);
}

std::string utf16_hex(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(char(unit & 0xFF));
    bytes.push_back(char(unit >> 8));
  }
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::u16string utf16_from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  if (!decode_hex(hex, bytes)) return {};
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(char16_t(bytes[i] | (bytes[i + 1] << 8)));
  }
  return text;
}

void exit_process(DWORD code) {
  record_exit_code(current_identity(), code);
  std::fflush(nullptr);
  ::_exit(int(code & 0xFF));
}

}  // namespace quillmere::win32::standin
