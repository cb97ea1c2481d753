// Named pipes on Unix sockets: the \\.\pipe\ namespace of the machine root.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/native_string.h"
#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/pipe.h"
#include "win32/security_internal.h"
#include "win32/standin/fd_passing.h"
#include "win32/standin/file_host.h"
#include "win32/standin/handle_table.h"
#include "win32/standin/host_random.h"
#include "win32/standin/kept_file.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/ofd_lock.h"
#include "win32/standin/path_map.h"
#include "win32/standin/pipe_object.h"
#include "win32/standin/thread_state.h"
#include "win32/standin/token.h"

namespace quillmere::win32 {
namespace standin {
namespace {

// The lock bytes of the state file (pipe_object.h).
constexpr off_t kServerByte = 0;
constexpr off_t kClientByte = 1;
constexpr off_t kDescriptorByte = 2;
constexpr off_t kInstanceByte = 3;
constexpr int kSlots = int(PIPE_UNLIMITED_INSTANCES);
constexpr off_t server_byte(int slot) { return 4 + off_t(slot); }
// The state file: the open mode and the most instances (4 bytes each,
// little-endian), then a slot for each instance, its state (4 bytes) and
// its server's socket name (kNameBytes random bytes), then the descriptor.
constexpr off_t kMaxInstancesOffset = 4;
constexpr std::size_t kNameBytes = 16;
constexpr off_t kSlotBytes = 4 + off_t(kNameBytes);
constexpr off_t slot_offset(int slot) { return 8 + kSlotBytes * slot; }
constexpr off_t kDescriptorOffset = slot_offset(kSlots);

// The instance's state beside the locks. A client's open takes it, whether
// or not the server has called ConnectNamedPipe yet, and it stays taken
// after that client closes, until the server disconnects it; disconnected,
// it takes no client until the server listens again.
enum class Instance : std::uint32_t { listening = 0, disconnected = 1, taken = 2 };

Instance read_instance(int state_fd, int slot) {
  std::uint8_t bytes[4] = {};
  if (::pread(state_fd, bytes, 4, slot_offset(slot)) != 4) return Instance::disconnected;
  return static_cast<Instance>(security_detail::read32(bytes));
}

void write_instance(int state_fd, int slot, Instance instance) {
  std::uint8_t bytes[4];
  security_detail::write32(bytes, static_cast<std::uint32_t>(instance));
  (void)::pwrite(state_fd, bytes, 4, slot_offset(slot));
}

bool lock_byte(int fd, off_t byte, short type, bool wait) {
  return set_lock(fd, type, byte, 1, wait) == 0;
}

// Holds a lock byte for a scope.
class ByteLock {
 public:
  ByteLock(int fd, off_t byte, short type) : fd_(fd), byte_(byte) {
    lock_byte(fd_, byte_, type, true);
  }
  ~ByteLock() { lock_byte(fd_, byte_, F_UNLCK, false); }
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

 private:
  int fd_;
  off_t byte_;
};

struct PipeName {
  std::string directory;
  std::string state_path;
};

// The files of a pipe path; ERROR_INVALID_NAME for a path outside the pipe
// namespace or an empty name.
Win32Result<PipeName> pipe_name_of(std::u16string_view path) {
  auto parsed = parse_windows_path(path);
  if (!parsed || parsed->kind != ParsedWindowsPath::Kind::Pipe || parsed->components.empty() ||
      parsed->components[0].empty()) {
    return Err(ERROR_INVALID_NAME);
  }
  std::u16string folded = parsed->components[0];
  for (char16_t& c : folded) {
    if (c < 0x80) c = static_cast<char16_t>(ascii_to_lower(static_cast<char>(c)));
  }
  std::string key = sha256_hex(NativeString::from_utf16(folded).wtf8()).substr(0, 32);
  PipeName name;
  QM_ASSIGN_OR_RETURN(name.directory, machine_state_path("pipe"));
  name.state_path = name.directory + "/" + key + ".pipe";
  return name;
}

// The server's socket lives in the abstract namespace: no file to make and
// remove per pipe. Its name is drawn afresh by each server and kept in the
// owner-only state file, so that only who may read the state finds it; the
// two ends also check each other's host user.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress socket_address(const std::string& name) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string text = "quillmere-pipe-" + name;
  std::memcpy(out.address.sun_path + 1, text.data(), text.size());
  out.length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return out;
}

using SocketName = std::array<std::uint8_t, kNameBytes>;

Win32Result<SocketName> draw_socket_name() {
  SocketName bytes;
  QM_RETURN_IF_ERROR(host_random(bytes));
  return bytes;
}

Win32Result<std::string> read_socket_name(int state_fd, int slot) {
  SocketName bytes;
  if (::pread(state_fd, bytes.data(), bytes.size(), slot_offset(slot) + 4) !=
      ssize_t(bytes.size())) {
    return Err(ERROR_FILE_NOT_FOUND);
  }
  return to_hex(bytes);
}

// A client that has closed its end, whether or not its bytes were read.
bool client_closed(int connection) {
  pollfd poll_fd{connection, POLLRDHUP, 0};
  return ::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP));
}

Win32Result<DWORD> peer_process_id(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return Err(error_from_errno(errno));
  }
  return static_cast<DWORD>(credentials.pid);
}

DWORD read_head(int state_fd, off_t offset) {
  std::uint8_t bytes[4] = {};
  if (::pread(state_fd, bytes, 4, offset) != 4) return 0;
  return security_detail::read32(bytes);
}

Win32Result<SecurityBuffer> read_stored_descriptor(int state_fd) {
  struct stat st;
  if (::fstat(state_fd, &st) != 0) return Err(error_from_errno(errno));
  if (st.st_size <= kDescriptorOffset) return Err(ERROR_INVALID_SECURITY_DESCR);
  SecurityBuffer descriptor(std::size_t(st.st_size - kDescriptorOffset));
  ssize_t n = ::pread(state_fd, descriptor.data(), descriptor.size(), kDescriptorOffset);
  if (n != static_cast<ssize_t>(descriptor.size())) return Err(ERROR_INVALID_SECURITY_DESCR);
  return descriptor;
}

Win32Result<void> write_stored_descriptor(int state_fd, SecurityView descriptor) {
  off_t end = kDescriptorOffset + static_cast<off_t>(descriptor.size());
  if (::pwrite(state_fd, descriptor.data(), descriptor.size(), kDescriptorOffset) !=
          static_cast<ssize_t>(descriptor.size()) ||
      ::ftruncate(state_fd, end) != 0) {
    return Err(error_from_errno(errno));
  }
  return {};
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr DWORD kOpenModeFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | WRITE_DAC |
                                 WRITE_OWNER | FILE_FLAG_WRITE_THROUGH;

Win32Result<Handle> create_server(std::u16string_view path, DWORD open_mode, DWORD pipe_mode,
                                  DWORD max_instances, const SecurityAttributes* security) {
  if ((open_mode & PIPE_ACCESS_DUPLEX) == 0 || (open_mode & ~kOpenModeFlags) ||
      (pipe_mode & ~PIPE_REJECT_REMOTE_CLIENTS) || max_instances == 0 ||
      max_instances > PIPE_UNLIMITED_INSTANCES) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  QM_ASSIGN_OR_RETURN(PipeName name, pipe_name_of(path));
  QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor,
                      new_kernel_object_descriptor(descriptor_of(security), kFileGenericMapping));
  if (::mkdir(name.directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(error_from_errno(errno));
  }
  for (int attempt = 0;; ++attempt) {
    bool kept = attempt == 0 && take_kept_file(name.state_path);
    Descriptor state(::open(name.state_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (state.get() < 0) return Err(error_from_errno(errno));
    // Clients read the state only once it is whole and the socket listens:
    // the descriptor byte is taken before the server byte they test first.
    // It also orders the instances of one name as they come and go.
    ByteLock writing(state.get(), kDescriptorByte, F_WRLCK);
    // A kept file that its last server, still closing, or a client of its
    // last pipe holds would make this pipe look taken or busy: it goes, and
    // a new one serves.
    if (kept && held_elsewhere(state.get(), 0, 0)) {
      ::unlink(name.state_path.c_str());
      continue;
    }
    // The last server of the name removed this file meanwhile: again.
    if (!still_named(state.get(), name.state_path)) {
      if (attempt < 8) continue;
      return Err(ERROR_PIPE_BUSY);
    }
    // A further instance keeps the first one's mode, most instances and
    // descriptor; its direction must be the same.
    bool served = held_elsewhere(state.get(), kServerByte);
    if (served && ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) ||
                   ((read_head(state.get(), 0) ^ open_mode) & PIPE_ACCESS_DUPLEX))) {
      return Err(ERROR_ACCESS_DENIED);
    }
    DWORD most = served ? read_head(state.get(), kMaxInstancesOffset) : max_instances;
    // A name mostly has no live instance, which one probe over every
    // slot's byte tells; then the first slot serves.
    int slot = -1;
    DWORD live = 0;
    if (!held_elsewhere(state.get(), server_byte(0), kSlots)) slot = 0;
    for (int at = 0; slot != 0 && at < kSlots; ++at) {
      if (held_elsewhere(state.get(), server_byte(at))) {
        ++live;
      } else if (slot < 0) {
        slot = at;
      }
    }
    if (slot < 0 || live >= most) return Err(ERROR_PIPE_BUSY);
    QM_ASSIGN_OR_RETURN(SocketName drawn, draw_socket_name());
    std::string socket_name = to_hex(drawn);
    SocketAddress address = socket_address(socket_name);
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address.address), address.length) !=
            0 ||
        ::listen(listener.get(), 64) != 0) {
      return Err(error_from_errno(errno));
    }
    if (!lock_byte(state.get(), server_byte(slot), F_WRLCK, false) ||
        !lock_byte(state.get(), kServerByte, F_RDLCK, false)) {
      return Err(error_from_errno(errno));
    }
    if (!served) {
      std::uint8_t head[8];
      security_detail::write32(head, open_mode);
      security_detail::write32(head + kMaxInstancesOffset, max_instances);
      // Written over an old content, which the descriptor's write cuts to
      // size: a file truncated to nothing first is flushed by ext4 at its
      // close, and the last server's close would wait for the disk.
      if (::pwrite(state.get(), head, sizeof head, 0) != ssize_t(sizeof head)) {
        return Err(error_from_errno(errno));
      }
      QM_RETURN_IF_ERROR(write_stored_descriptor(state.get(), descriptor));
    }
    {
      ByteLock changing(state.get(), kInstanceByte, F_WRLCK);
      std::uint8_t entry[kSlotBytes];
      security_detail::write32(entry, std::uint32_t(Instance::listening));
      std::memcpy(entry + 4, drawn.data(), drawn.size());
      if (::pwrite(state.get(), entry, sizeof entry, slot_offset(slot)) != ssize_t(sizeof entry)) {
        return Err(error_from_errno(errno));
      }
    }
    ACCESS_MASK access = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                         (open_mode & (WRITE_DAC | WRITE_OWNER)) |
                         (open_mode & PIPE_ACCESS_INBOUND ? FILE_READ_DATA : 0) |
                         (open_mode & PIPE_ACCESS_OUTBOUND ? FILE_WRITE_DATA : 0);
    NamedPipeEnd::Files files{name.state_path, socket_name, state.release(), slot};
    return Handle(NamedPipeEnd::server(std::move(files), listener.release(), access));
  }
}

}  // namespace

NamedPipeEnd::NamedPipeEnd(Files files, int listen_fd, int socket_fd, ACCESS_MASK access)
    : PipeEnd(access),
      files_(std::move(files)),
      listen_fd_(listen_fd),
      socket_fd_(socket_fd),
      server_pid_(static_cast<DWORD>(::getpid())) {}

std::shared_ptr<NamedPipeEnd> NamedPipeEnd::server(Files files, int listen_fd, ACCESS_MASK access) {
  return std::shared_ptr<NamedPipeEnd>(new NamedPipeEnd(std::move(files), listen_fd, -1, access));
}

std::shared_ptr<NamedPipeEnd> NamedPipeEnd::client(Files files, int socket_fd, ACCESS_MASK access) {
  return std::shared_ptr<NamedPipeEnd>(new NamedPipeEnd(std::move(files), -1, socket_fd, access));
}

Win32Result<ObjectTransfer> NamedPipeEnd::transfer() const {
  int socket = socket_fd_.load();
  if (is_server() || socket < 0) return Err(ERROR_NOT_SUPPORTED);
  return ObjectTransfer{
      "named-pipe-client",
      {socket, files_.state_fd},
      std::to_string(granted_access()) + "\n" + files_.state_path + "\n" + files_.socket_name};
}

Win32Result<std::shared_ptr<KernelObject>> import_named_pipe_client(std::vector<int> fds,
                                                                    const std::string& state) {
  std::size_t first = state.find('\n');
  std::size_t second = first == std::string::npos ? first : state.find('\n', first + 1);
  if (fds.size() != 2 || second == std::string::npos) {
    for (int fd : fds) ::close(fd);
    return Err(ERROR_INVALID_HANDLE);
  }
  NamedPipeEnd::Files files;
  files.state_path = state.substr(first + 1, second - first - 1);
  files.socket_name = state.substr(second + 1);
  files.state_fd = fds[1];
  auto access = static_cast<ACCESS_MASK>(std::strtoul(state.c_str(), nullptr, 10));
  return std::shared_ptr<KernelObject>(NamedPipeEnd::client(std::move(files), fds[0], access));
}

NamedPipeEnd::~NamedPipeEnd() {
  if (is_server()) {
    ::close(listen_fd_);  // and with it the socket's name
    // The pipe goes with its last instance: its name is free again for a
    // new one.
    ByteLock writing(files_.state_fd, kDescriptorByte, F_WRLCK);
    if (!held_elsewhere(files_.state_fd, kServerByte) &&
        still_named(files_.state_fd, files_.state_path)) {
      keep_or_remove(files_.state_path);
    }
  }
  if (int fd = socket_fd_.load(); fd >= 0) ::close(fd);
  ::close(files_.state_fd);  // and with it the locks of this end
}

bool NamedPipeEnd::adopt(int connection) {
  // Anyone may connect to an abstract name: only this host user's clients,
  // who could read the state, count. One of them that has closed since is
  // taken all the same: its open took the instance.
  if (!peer_is_same_user(connection)) {
    ::close(connection);
    return false;
  }
  socket_fd_.store(connection);
  return true;
}

Win32Result<bool> NamedPipeEnd::take_waiting_client() {
  if (socket_fd_.load() >= 0) return true;
  if (disconnected_) return false;
  while (true) {
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      if (adopt(connection)) return true;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN) return false;
    return Err(error_from_errno(errno));
  }
}

Win32Result<int> NamedPipeEnd::data_fd() {
  if (is_server() && socket_fd_.load() < 0) {
    std::lock_guard lock(connect_mutex_);
    if (disconnected_) return Err(ERROR_PIPE_NOT_CONNECTED);
    QM_ASSIGN_OR_RETURN(bool connected, take_waiting_client());
    if (!connected) return Err(ERROR_PIPE_LISTENING);
  }
  return socket_fd_.load();
}

Win32Result<void> NamedPipeEnd::connect() {
  if (!is_server()) return Err(ERROR_INVALID_FUNCTION);
  auto take = [this] {
    std::lock_guard lock(connect_mutex_);
    return take_waiting_client();
  };
  {
    std::lock_guard lock(connect_mutex_);
    bool listening_anew = disconnected_;
    if (disconnected_) {
      // Listening again: the next client's open may take the instance.
      ByteLock changing(files_.state_fd, kInstanceByte, F_WRLCK);
      write_instance(files_.state_fd, files_.slot, Instance::listening);
      disconnected_ = false;
    }
    QM_ASSIGN_OR_RETURN(bool connected, take_waiting_client());
    // A client that came once this call listened came during the wait. One
    // that opened before it and has closed since leaves the instance
    // closing, to be disconnected before anyone else can connect.
    if (connected && listening_anew) return {};
    if (connected) {
      return Err(client_closed(socket_fd_.load()) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
    }
  }
  // Not under the lock: the server's other calls answer meanwhile.
  BlockingCall call;
  while (true) {
    QM_RETURN_IF_ERROR(call.wait(listen_fd_, POLLIN));
    QM_ASSIGN_OR_RETURN(bool connected, take());
    if (connected) return {};
  }
}

Win32Result<void> NamedPipeEnd::disconnect() {
  if (!is_server()) return Err(ERROR_INVALID_FUNCTION);
  std::lock_guard lock(connect_mutex_);
  if (disconnected_) return Err(ERROR_PIPE_NOT_CONNECTED);
  ByteLock changing(files_.state_fd, kInstanceByte, F_WRLCK);
  // The client's end is closed for it, with what it has not read; one
  // whose open is still queued goes as well.
  if (int fd = socket_fd_.exchange(-1); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  while (true) {
    int queued = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (queued < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ::close(queued);
  }
  write_instance(files_.state_fd, files_.slot, Instance::disconnected);
  disconnected_ = true;
  return {};
}

Win32Result<DWORD> NamedPipeEnd::client_process_id() {
  if (!is_server()) return static_cast<DWORD>(::getpid());
  auto fd = data_fd();
  if (!fd) return Err(fd.error() == ERROR_PIPE_LISTENING ? ERROR_PIPE_NOT_CONNECTED : fd.error());
  return peer_process_id(*fd);
}

Win32Result<DWORD> NamedPipeEnd::server_process_id() {
  if (is_server()) return server_pid_;
  return peer_process_id(socket_fd_.load());
}

Win32Result<SecurityBuffer> NamedPipeEnd::read_descriptor() {
  std::lock_guard lock(descriptor_mutex_);
  ByteLock reading(files_.state_fd, kDescriptorByte, F_RDLCK);
  return read_stored_descriptor(files_.state_fd);
}

Win32Result<void> NamedPipeEnd::update_descriptor(
    FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit) {
  std::lock_guard lock(descriptor_mutex_);
  ByteLock writing(files_.state_fd, kDescriptorByte, F_WRLCK);
  QM_ASSIGN_OR_RETURN(SecurityBuffer current, read_stored_descriptor(files_.state_fd));
  QM_ASSIGN_OR_RETURN(SecurityBuffer next, edit(current));
  return write_stored_descriptor(files_.state_fd, next);
}

Win32Result<Handle> open_pipe_client(std::u16string_view path, DWORD desired_access) {
  QM_ASSIGN_OR_RETURN(PipeName name, pipe_name_of(path));
  ACCESS_MASK access = map_generic(desired_access);
  Descriptor state(::open(name.state_path.c_str(), O_RDWR | O_CLOEXEC));
  if (state.get() < 0) {
    return Err(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
  }
  // A state file without its server is what a dead one left behind.
  if (!held_elsewhere(state.get(), kServerByte)) return Err(ERROR_FILE_NOT_FOUND);
  DWORD open_mode;
  SecurityBuffer descriptor;
  {
    ByteLock reading(state.get(), kDescriptorByte, F_RDLCK);
    open_mode = read_head(state.get(), 0);
    QM_ASSIGN_OR_RETURN(descriptor, read_stored_descriptor(state.get()));
    // A closed pipe's file is kept for a later pipe: what was read is this
    // name's only while the name is the file's.
    if (!still_named(state.get(), name.state_path)) return Err(ERROR_FILE_NOT_FOUND);
  }
  // The pipe's DACL decides for the caller's token, as for a file. Reading
  // the attributes is granted by the pipe root's listing right, which every
  // caller holds, as a file system grants it through the parent.
  ACCESS_MASK checked = access & ~ACCESS_MASK(FILE_READ_ATTRIBUTES);
  if (token_granted_access(current_token_record(), descriptor, checked, kFileGenericMapping) !=
      checked) {
    return Err(ERROR_ACCESS_DENIED);
  }
  if (((access & FILE_READ_DATA) && !(open_mode & PIPE_ACCESS_OUTBOUND)) ||
      ((access & FILE_WRITE_DATA) && !(open_mode & PIPE_ACCESS_INBOUND))) {
    return Err(ERROR_ACCESS_DENIED);
  }
  // Held until the connection is queued, so that a disconnect meanwhile
  // finds it to drop.
  ByteLock instance(state.get(), kInstanceByte, F_WRLCK);
  bool busy = false, refused = false;
  for (int slot = 0; slot < kSlots; ++slot) {
    // A listening instance whose server lives.
    if (!held_elsewhere(state.get(), server_byte(slot))) continue;
    if (read_instance(state.get(), slot) != Instance::listening) {
      busy = true;
      continue;
    }
    QM_ASSIGN_OR_RETURN(std::string socket_name, read_socket_name(state.get(), slot));
    SocketAddress address = socket_address(socket_name);
    Descriptor socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket_fd.get() < 0) return Err(error_from_errno(errno));
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address.address), address.length) !=
        0) {
      // A server closing, or one whose queue is full: another instance.
      if (errno == EAGAIN) {
        busy = true;
        continue;
      }
      if (errno != ECONNREFUSED && errno != ENOENT) return Err(error_from_errno(errno));
      refused = true;
      continue;
    }
    // A name another host user bound is no server of this machine.
    if (!peer_is_same_user(socket_fd.get())) return Err(ERROR_FILE_NOT_FOUND);
    // The instance is this client's from here, also once it closes, until
    // the server disconnects it.
    write_instance(state.get(), slot, Instance::taken);
    lock_byte(state.get(), kClientByte, F_RDLCK, false);
    // Blocking again, for a process that inherits the end; the layer's own
    // calls wait by themselves.
    ::fcntl(socket_fd.get(), F_SETFL, ::fcntl(socket_fd.get(), F_GETFL) & ~O_NONBLOCK);
    NamedPipeEnd::Files files{name.state_path, socket_name, state.release(), slot};
    return Handle(NamedPipeEnd::client(std::move(files), socket_fd.release(), access));
  }
  return Err(refused && !busy ? ERROR_FILE_NOT_FOUND : ERROR_PIPE_BUSY);
}

}  // namespace standin

using standin::fail;

Win32Result<Handle> CreateNamedPipeW(std::u16string_view name, DWORD open_mode, DWORD pipe_mode,
                                     DWORD max_instances, DWORD out_buffer_size,
                                     DWORD in_buffer_size, DWORD default_timeout,
                                     const SecurityAttributes* security) {
  QM_WIN32_FAULT("CreateNamedPipeW");
  (void)out_buffer_size, (void)in_buffer_size, (void)default_timeout;
  auto server = standin::create_server(name, open_mode, pipe_mode, max_instances, security);
  if (!server) return fail<Handle>(server.error());
  return std::move(*server);
}

namespace {

Win32Result<standin::NamedPipeEnd*> named_pipe_end(const Handle& handle) {
  auto* pipe = dynamic_cast<standin::NamedPipeEnd*>(handle.object());
  if (!pipe) return fail<standin::NamedPipeEnd*>(ERROR_INVALID_HANDLE);
  return pipe;
}

}  // namespace

Win32Result<void> ConnectNamedPipe(const Handle& server) {
  QM_WIN32_FAULT("ConnectNamedPipe");
  QM_ASSIGN_OR_RETURN(standin::NamedPipeEnd * pipe, named_pipe_end(server));
  return security_detail::noted_error(pipe->connect());
}

Win32Result<void> DisconnectNamedPipe(const Handle& server) {
  QM_WIN32_FAULT("DisconnectNamedPipe");
  QM_ASSIGN_OR_RETURN(standin::NamedPipeEnd * pipe, named_pipe_end(server));
  return security_detail::noted_error(pipe->disconnect());
}

Win32Result<DWORD> GetNamedPipeClientProcessId(const Handle& pipe) {
  QM_WIN32_FAULT("GetNamedPipeClientProcessId");
  QM_ASSIGN_OR_RETURN(standin::NamedPipeEnd * end, named_pipe_end(pipe));
  return security_detail::noted_error(end->client_process_id());
}

Win32Result<DWORD> GetNamedPipeServerProcessId(const Handle& pipe) {
  QM_WIN32_FAULT("GetNamedPipeServerProcessId");
  QM_ASSIGN_OR_RETURN(standin::NamedPipeEnd * end, named_pipe_end(pipe));
  return security_detail::noted_error(end->server_process_id());
}

}  // namespace quillmere::win32
