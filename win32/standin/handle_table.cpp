// The handle table, the handle calls and the mailbox of duplicates sent in
// by other processes.
#include "win32/standin/handle_table.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/hex.h"
#include "win32/fault.h"
#include "win32/fork_safe_mutex.h"
#include "win32/standin/fd_passing.h"
#include "win32/standin/file_host.h"
#include "win32/standin/text_fields.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr HandleValue kFirstValue = 0x40;
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::size_t kMaxFds = 8;

struct Table {
  ForkSafeMutex mutex;
  std::map<HandleValue, HandleEntry> entries;  // guarded by mutex
  HandleValue next = kFirstValue;              // guarded by mutex
  int mailbox = -1;                            // guarded by mutex
  pid_t loaded_for = 0;                        // guarded by mutex
};

Table& table() {
  static Table* instance = new Table;
  return *instance;
}
// Made at load (win32/fork_safe_mutex.h).
[[maybe_unused]] Table& g_table_made_at_load = table();

Win32Result<std::shared_ptr<KernelObject>> import_with(const std::string& kind,
                                                       std::vector<int> fds,
                                                       const std::string& state) {
  static const std::pair<const char*, ObjectImporter> kImporters[] = {
      {"anonymous-pipe", import_anonymous_pipe},
      {"file", import_file},
      {"job", import_job},
      {"process", import_process},
      {"thread", import_thread},
      {"token", import_token},
  };
  for (const auto& [name, importer] : kImporters) {
    if (kind == name) return importer(std::move(fds), state);
  }
  for (int fd : fds) ::close(fd);
  return Err(ERROR_INVALID_HANDLE);
}

std::string decode_state(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  if (!decode_hex(hex, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()))) {
    return {};
  }
  return bytes;
}

std::string encode_state(const std::string& bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Fills the table of a process the layer started from its startup record
// (inherited handles, the mailbox its creator bound), else binds a mailbox.
// Runs once per process, with the table's mutex held.
void load_locked(Table& t) {
  // The identity is worked out once per process (and again in a fork), so
  // the check costs no call to the host.
  pid_t pid = current_identity().pid;
  if (t.loaded_for == pid) return;
  bool first = t.loaded_for == 0;
  t.loaded_for = pid;
  // A forked child keeps its copy of the table but needs its own mailbox.
  if (t.mailbox >= 0) ::close(t.mailbox);
  t.mailbox = -1;
  if (const auto& record = own_startup_record(); first && record) {
    for (const InheritedHandle& inherited : record->handles) {
      std::vector<int> fds(inherited.fds.begin(), inherited.fds.end());
      // Inherited through the exec; close-on-exec again like every host
      // descriptor of the layer.
      for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      auto object = import_with(inherited.kind, std::move(fds), decode_state(inherited.state));
      if (!object) continue;
      t.entries[inherited.value] = {std::move(*object), inherited.access, inherited.flags, false};
      t.next = std::max(t.next, inherited.value + 4);
    }
    if (record->mailbox_fd >= 0) {
      t.mailbox = int(record->mailbox_fd);
      ::fcntl(t.mailbox, F_SETFD, FD_CLOEXEC);
    }
  }
  if (t.mailbox < 0) t.mailbox = create_mailbox(current_identity()).value_or(-1);
}

Table& loaded() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  load_locked(t);
  return t;
}

// Receives one sent handle from an accepted connection.
void receive_one(Table& t, int connection) {
  // Only processes of this host user may place handles here.
  if (!peer_is_same_user(connection)) return;
  // Not cleared first: only what the message filled is read.
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxMessage);
  int received[kMaxFds];
  std::size_t count = 0;
  ssize_t n = receive_with_fds(connection, buffer.get(), kMaxMessage, received, &count);
  std::vector<int> fds(received, received + count);
  auto drop = [&] {
    for (int fd : fds) ::close(fd);
  };
  if (n <= 0) return drop();
  // Value, access, flags and kind, each on a line, then the state if any.
  std::vector<std::string_view> lines = text_lines(std::string_view(buffer.get(), std::size_t(n)));
  if (lines.size() < 4) return drop();
  std::string_view state = lines.size() > 4 ? lines[4] : std::string_view();
  HandleValue value = 0;
  DWORD access = 0, flags = 0;
  std::from_chars(lines[0].data(), lines[0].data() + lines[0].size(), value);
  std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), access);
  std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), flags);
  // A value placed again replaces what it named: senders count the values
  // they place in the machine root, and a process that moved to another
  // machine root (tests do) meets the count from its start again there,
  // while entries placed under the old one may still stand unclaimed.
  if (value == 0 || value % 4 != 0) return drop();
  auto object =
      import_with(std::string(lines[3]), std::move(fds), decode_state(std::string(state)));
  if (!object) return;
  t.entries[value] = {std::move(*object), access, flags, false};
}

// Takes every handle waiting in the mailbox (mutex held).
void drain_locked(Table& t) {
  if (t.mailbox < 0) return;
  while (true) {
    int connection = ::accept4(t.mailbox, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return;
    }
    receive_one(t, connection);
    ::close(connection);
  }
}

sockaddr_un mailbox_address(const ProcessIdentity& process, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = mailbox_name(process);
  std::memcpy(address.sun_path + 1, name.data(),
              std::min(name.size(), sizeof address.sun_path - 1));
  length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

}  // namespace

Win32Result<ObjectTransfer> KernelObject::transfer() const { return Err(ERROR_NOT_SUPPORTED); }

Win32Result<std::shared_ptr<KernelObject>> import_object(const std::string& kind,
                                                         std::vector<int> fds,
                                                         const std::string& state) {
  return import_with(kind, std::move(fds), state);
}

std::shared_ptr<KernelObject> duplicated_object(const Handle& source) {
  if (auto real = source.object()->real_object()) return real;
  return source.shared_object();
}

DWORD handle_access(const Handle& handle) {
  if (!handle.valid()) return 0;
  if (handle.is_pseudo()) return Handle::kAnyAccess;
  auto entry = handle_entry(handle.value());
  return entry ? entry->access : 0;
}

HandleValue place_handle(std::shared_ptr<KernelObject> object, DWORD access, DWORD flags,
                         std::optional<HandleValue> at) {
  Table& t = loaded();
  std::lock_guard lock(t.mutex);
  HandleValue value = at.value_or(t.next);
  if (!at) t.next += 4;
  t.entries[value] = {std::move(object), access, flags, false};
  return value;
}

std::optional<HandleEntry> handle_entry(HandleValue value) {
  Table& t = loaded();
  std::lock_guard lock(t.mutex);
  auto found = t.entries.find(value);
  if (found == t.entries.end()) return std::nullopt;
  return found->second;
}

void bind_own_mailbox() { (void)loaded(); }

std::vector<std::pair<HandleValue, HandleEntry>> inheritable_handles() {
  Table& t = loaded();
  std::lock_guard lock(t.mutex);
  std::vector<std::pair<HandleValue, HandleEntry>> result;
  for (const auto& [value, entry] : t.entries) {
    if (entry.flags & HANDLE_FLAG_INHERIT) result.emplace_back(value, entry);
  }
  return result;
}

std::string mailbox_name(const ProcessIdentity& process) {
  return "quillmere-handles-" + process.text();
}

Win32Result<int> create_mailbox(const ProcessIdentity& process) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err(error_from_errno(errno));
  socklen_t length;
  sockaddr_un address = mailbox_address(process, length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 256) != 0) {
    DWORD code = error_from_errno(errno);
    ::close(fd);
    return Err(code);
  }
  return fd;
}

Win32Result<HandleValue> send_handle(const ProcessIdentity& target, const ObjectTransfer& transfer,
                                     DWORD access, DWORD flags) {
  if (transfer.fds.size() > kMaxFds) return Err(ERROR_NOT_SUPPORTED);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(error_from_errno(errno));
  socklen_t length;
  sockaddr_un address = mailbox_address(target, length);
  // No mailbox (the process has ended, or does not use the layer), or one
  // another host user bound under its name.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || !peer_is_same_user(fd)) {
    ::close(fd);
    return Err(ERROR_ACCESS_DENIED);
  }
  auto value = reserve_incoming_value(target);
  if (!value) {
    ::close(fd);
    return Err(value.error());
  }
  std::string text = std::to_string(*value) + "\n" + std::to_string(access) + "\n" +
                     std::to_string(flags) + "\n" + transfer.kind + "\n" +
                     encode_state(transfer.state);
  ssize_t sent = send_with_fds(fd, text.data(), text.size(), transfer.fds);
  DWORD code = sent < 0 ? error_from_errno(errno) : ERROR_SUCCESS;
  ::close(fd);
  if (sent != ssize_t(text.size())) return Err(code ? code : ERROR_WRITE_FAULT);
  return *value;
}

}  // namespace standin

using standin::HandleEntry;

Handle::Handle(std::shared_ptr<standin::KernelObject> object, DWORD access)
    : object_(std::move(object)) {
  if (!object_) return;
  standin::Table& t = standin::loaded();
  std::lock_guard lock(t.mutex);
  value_ = t.next;
  t.next += 4;
  t.entries[value_] = {object_, access, 0, true};
}

void Handle::reset() {
  std::shared_ptr<standin::KernelObject> released;
  if (object_ && !is_pseudo()) {
    standin::Table& t = standin::table();
    std::lock_guard lock(t.mutex);
    auto found = t.entries.find(value_);
    if (found != t.entries.end()) {
      if (found->second.flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
        found->second.owned = false;  // stays, as the protected handle does on Windows
      } else {
        released = std::move(found->second.object);
        t.entries.erase(found);
      }
    }
  }
  object_.reset();
  value_ = 0;
  // `released` ends here, outside the table's lock: an object's end may
  // itself use the table.
}

Win32Result<void> CloseHandle(Handle& handle) {
  QM_WIN32_FAULT("CloseHandle");
  if (!handle.valid()) return standin::fail_void(ERROR_INVALID_HANDLE);
  if (handle.is_pseudo()) return {};
  auto entry = standin::handle_entry(handle.value());
  if (entry && (entry->flags & HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
    return standin::fail_void(ERROR_INVALID_HANDLE);
  }
  handle.reset();
  return {};
}

namespace {

Win32Result<DWORD> duplicate_access(const Handle& source, DWORD desired_access, DWORD options) {
  DWORD held = standin::handle_access(source);
  if (options & DUPLICATE_SAME_ACCESS) return held;
  if ((desired_access & held) != desired_access) return Err(ERROR_ACCESS_DENIED);
  return desired_access;
}

}  // namespace

Win32Result<Handle> DuplicateHandle(const Handle& source, DWORD desired_access, bool inherit,
                                    DWORD options) {
  QM_WIN32_FAULT("DuplicateHandle");
  if (!source.valid()) return standin::fail<Handle>(ERROR_INVALID_HANDLE);
  auto access = duplicate_access(source, desired_access, options);
  if (!access) return standin::fail<Handle>(access.error());
  // A duplicate refers to the same object: for a file the locks, the file
  // pointer and delete-on-close are shared.
  Handle duplicate(standin::duplicated_object(source), *access);
  if (inherit) (void)SetHandleInformation(duplicate, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return duplicate;
}

Win32Result<Handle> take_handle_value(HandleValue value) {
  QM_WIN32_FAULT("take_handle_value");
  standin::Table& t = standin::loaded();
  std::lock_guard lock(t.mutex);
  // Drained first: a handle just placed under the value replaces one an
  // older placement left there unclaimed.
  standin::drain_locked(t);
  auto found = t.entries.find(value);
  if (found == t.entries.end() || found->second.owned) {
    return standin::fail<Handle>(ERROR_INVALID_HANDLE);
  }
  found->second.owned = true;
  return Handle::adopt(found->second.object, value);
}

Win32Result<DWORD> GetHandleInformation(const Handle& handle) {
  QM_WIN32_FAULT("GetHandleInformation");
  if (!handle.valid() || handle.is_pseudo()) return standin::fail<DWORD>(ERROR_INVALID_HANDLE);
  auto entry = standin::handle_entry(handle.value());
  if (!entry) return standin::fail<DWORD>(ERROR_INVALID_HANDLE);
  return entry->flags;
}

Win32Result<void> SetHandleInformation(const Handle& handle, DWORD mask, DWORD flags) {
  QM_WIN32_FAULT("SetHandleInformation");
  if (!handle.valid() || handle.is_pseudo()) return standin::fail_void(ERROR_INVALID_HANDLE);
  // Bits of no flag change nothing, as Windows sets only the flags it has.
  constexpr DWORD kKnown = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
  mask &= kKnown;
  standin::Table& t = standin::loaded();
  std::lock_guard lock(t.mutex);
  auto found = t.entries.find(handle.value());
  if (found == t.entries.end()) return standin::fail_void(ERROR_INVALID_HANDLE);
  found->second.flags = (found->second.flags & ~mask) | (flags & mask);
  return {};
}

}  // namespace quillmere::win32
