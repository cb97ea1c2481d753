// Winsock and the TCP tables in the stand-in. Sockets are host sockets; the
// tables are the kernel's (/proc/net/tcp and tcp6) with owners found among
// the open descriptors of the machine's processes. Creation times live in the
// machine root (socket_records.h), so that every process of the machine sees
// when the layer made or first saw a socket.
#include "win32/net.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "win32/fault.h"
#include "win32/fork_safe_mutex.h"
#include "win32/standin/file_host.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/outbound_policy.h"
#include "win32/standin/process_object.h"
#include "win32/standin/process_registry.h"
#include "win32/standin/socket_records.h"
#include "win32/standin/test_hooks.h"
#include "win32/tcp_table.h"

namespace quillmere::win32 {
namespace standin {
namespace {

std::atomic<int> g_starts{0};

// The host rows of this process's last table read; kNoRead before the first.
constexpr std::size_t kNoRead = ~std::size_t(0);
std::atomic<std::size_t> g_last_host_rows{kNoRead};
std::atomic<std::size_t> g_last_host_rows6{kNoRead};

Win32Result<void> wsa_fail_errno() { return fail_void(wsa_error_from_errno(errno)); }

Win32Result<void> require_started() {
  if (g_starts.load() <= 0) return fail_void(WSANOTINITIALISED);
  return {};
}

sockaddr_in host_address(const SOCKADDR_IN& address) {
  sockaddr_in host{};
  host.sin_family = address.sin_family;
  host.sin_port = address.sin_port;
  host.sin_addr.s_addr = address.sin_addr;
  return host;
}

int fd_of(SOCKET s) { return s > SOCKET(INT32_MAX) ? -1 : static_cast<int>(s); }

std::optional<std::uint64_t> inode_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::uint64_t(st.st_ino);
}

DWORD state_of_host(unsigned host_state) {
  switch (host_state) {
    case 0x01:
      return MIB_TCP_STATE_ESTAB;
    case 0x02:
      return MIB_TCP_STATE_SYN_SENT;
    case 0x03:
      return MIB_TCP_STATE_SYN_RCVD;
    case 0x04:
      return MIB_TCP_STATE_FIN_WAIT1;
    case 0x05:
      return MIB_TCP_STATE_FIN_WAIT2;
    case 0x06:
      return MIB_TCP_STATE_TIME_WAIT;
    case 0x08:
      return MIB_TCP_STATE_CLOSE_WAIT;
    case 0x09:
      return MIB_TCP_STATE_LAST_ACK;
    case 0x0A:
      return MIB_TCP_STATE_LISTEN;
    case 0x0B:
      return MIB_TCP_STATE_CLOSING;
    default:
      return MIB_TCP_STATE_CLOSED;
  }
}

// One of the kernel's sockets as a row of one of the two tables.
template <class Row>
struct HostRowOf {
  Row row{};
  std::uint64_t inode = 0;
  bool listener = false;
};
using HostRow = HostRowOf<MIB_TCPROW_OWNER_MODULE>;
using HostRow6 = HostRowOf<MIB_TCP6ROW_OWNER_MODULE>;

// One field of a table line: spaces, then digits in `base` up to the
// next space or colon, which is passed too. False when there are none.
bool next_field(const char*& p, int base, unsigned long long& value) {
  while (*p == ' ') ++p;
  value = 0;
  const char* start = p;
  for (;; ++p) {
    int digit = *p >= '0' && *p <= '9'   ? *p - '0'
                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                         : -1;
    if (digit < 0 || digit >= base) break;
    value = value * base + unsigned(digit);
  }
  if (p == start) return false;
  if (*p == ':') ++p;
  return true;
}

// An address of /proc/net/tcp or tcp6: the hex of its 32-bit words, each
// read in host order (on this little-endian host the bytes of the word as
// they lie in memory, that is in network order), then a colon.
bool next_address(const char*& p, std::size_t words, std::uint8_t* bytes) {
  while (*p == ' ') ++p;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    for (int i = 0; i < 8; ++i, ++p) {
      int digit = *p >= '0' && *p <= '9'   ? *p - '0'
                  : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                  : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                           : -1;
      if (digit < 0) return false;
      word = word * 16 + std::uint32_t(digit);
    }
    std::memcpy(bytes + 4 * w, &word, 4);
  }
  if (*p != ':') return false;
  ++p;
  return true;
}

// One of the kernel's sockets, of either family: its state as the kernel
// numbers it, both ends with addresses in network order (4 or 16 bytes)
// and ports in host order.
struct HostSocket {
  unsigned state = 0;
  bool v6 = false;
  std::array<std::uint8_t, 16> local{}, remote{};
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint64_t inode = 0;
};

// The fields of one line of /proc/net/tcp or tcp6 that a row needs: slot,
// local address and port, remote address and port, state, then queues,
// timer, retransmits (hex), uid, timeout and inode (decimal). A table of
// tens of thousands of rows (a busy machine's TIME_WAIT connections) is
// read on every attribution, so this takes the line apart by hand rather
// than by format.
bool parse_tcp_line(const char* p, bool v6, HostSocket& socket) {
  unsigned long long slot = 0, port = 0, state = 0, value = 0;
  const std::size_t words = v6 ? 4 : 1;
  socket.v6 = v6;
  if (!next_field(p, 10, slot) || !next_address(p, words, socket.local.data()) ||
      !next_field(p, 16, port))
    return false;
  socket.local_port = std::uint16_t(port);
  if (!next_address(p, words, socket.remote.data()) || !next_field(p, 16, port)) return false;
  socket.remote_port = std::uint16_t(port);
  if (!next_field(p, 16, state)) return false;
  socket.state = unsigned(state);
  // tx and rx queues, timer and its expiry, retransmits: hex.
  for (int i = 0; i < 5; ++i) {
    if (!next_field(p, 16, value)) return false;
  }
  unsigned long long uid = 0, timeout = 0, inode = 0;
  if (!next_field(p, 10, uid) || !next_field(p, 10, timeout) || !next_field(p, 10, inode))
    return false;
  socket.inode = inode;
  return true;
}

// The kernel's TCP sockets of one family from its socket diagnostics, which
// walk its tables once for the whole dump where /proc/net/tcp walks them
// again for each page it writes: on a host with a large connection table
// that walk, not the rows, is most of a read. Nothing when the host offers
// no such dump.
std::optional<std::vector<HostSocket>> diagnosed_sockets(int family) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = std::uint8_t(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  std::vector<HostSocket> rows;
  // Until the dump's end: a failed send, receive or an error reply leave it
  // incomplete, and then nothing is returned.
  bool complete = ::send(fd, &message, sizeof message, 0) == ssize_t(sizeof message);
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = !complete; !done;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = false;
      break;
    }
    // NLMSG_OK and NLMSG_NEXT's walk, over an unsigned count of the bytes
    // left (the macros compare the kernel's unsigned lengths with an int).
    std::size_t left = std::size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); !done && left >= sizeof(nlmsghdr) &&
                                                        h->nlmsg_len >= sizeof(nlmsghdr) &&
                                                        h->nlmsg_len <= left;) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
      } else if (h->nlmsg_type == NLMSG_ERROR) {
        complete = false;
        done = true;
      } else if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* diagnosed = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        HostSocket socket;
        socket.state = diagnosed->idiag_state;
        socket.v6 = family == AF_INET6;
        std::memcpy(socket.local.data(), diagnosed->id.idiag_src, socket.v6 ? 16 : 4);
        std::memcpy(socket.remote.data(), diagnosed->id.idiag_dst, socket.v6 ? 16 : 4);
        socket.local_port = ntohs(diagnosed->id.idiag_sport);
        socket.remote_port = ntohs(diagnosed->id.idiag_dport);
        socket.inode = diagnosed->idiag_inode;
        rows.push_back(socket);
      }
      std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      left -= step;
      h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
    }
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return rows;
}

// The kernel's connections of one family, listeners included, from its
// dump or else from /proc/net/tcp or tcp6.
std::vector<HostSocket> host_sockets(int family) {
  if (auto diagnosed = diagnosed_sockets(family)) return std::move(*diagnosed);
  std::vector<HostSocket> rows;
  std::FILE* file = std::fopen(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!file) return rows;
  char line[512];
  (void)std::fgets(line, sizeof line, file);  // the heading
  while (std::fgets(line, sizeof line, file)) {
    HostSocket socket;
    if (parse_tcp_line(line, family == AF_INET6, socket)) rows.push_back(socket);
  }
  std::fclose(file);
  return rows;
}

// Both ends of an IPv6 socket's connection IPv4-mapped (::ffff:a.b.c.d):
// a dual-mode socket's connection to an IPv4 address.
bool mapped_v4(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}
bool mapped_connection(const HostSocket& socket) {
  return socket.v6 && mapped_v4(socket.local) && mapped_v4(socket.remote);
}

template <class Row>
void set_row_fields(Row& row, const HostSocket& socket);
template <>
void set_row_fields(MIB_TCPROW_OWNER_MODULE& row, const HostSocket& socket) {
  // A mapped address's IPv4 address is its last four bytes.
  const std::size_t at = socket.v6 ? 12 : 0;
  std::memcpy(&row.dwLocalAddr, socket.local.data() + at, 4);
  std::memcpy(&row.dwRemoteAddr, socket.remote.data() + at, 4);
}
template <>
void set_row_fields(MIB_TCP6ROW_OWNER_MODULE& row, const HostSocket& socket) {
  std::memcpy(row.ucLocalAddr, socket.local.data(), 16);
  std::memcpy(row.ucRemoteAddr, socket.remote.data(), 16);
}

template <class Row>
HostRowOf<Row> host_row(const HostSocket& socket) {
  HostRowOf<Row> host;
  host.listener = socket.state == 0x0A;
  host.row.dwState = state_of_host(socket.state);
  set_row_fields(host.row, socket);
  host.row.dwLocalPort = htons(socket.local_port);
  host.row.dwRemotePort = htons(socket.remote_port);
  host.inode = socket.inode;
  return host;
}

// The rows of one table: the IPv4 table lists the host's IPv4 sockets, and
// its dual-mode IPv6 sockets' IPv4 connections where the machine says so;
// the IPv6 table the rest of the IPv6 sockets.
template <class Row>
std::vector<HostRowOf<Row>> host_connections() {
  constexpr bool kV6 = std::is_same_v<Row, MIB_TCP6ROW_OWNER_MODULE>;
  const bool mapped_in_v4 = hooks::mapped_connections() == testing::MappedConnections::InIpv4Table;
  std::vector<HostRowOf<Row>> rows;
  if (!kV6) {
    for (const HostSocket& socket : host_sockets(AF_INET)) rows.push_back(host_row<Row>(socket));
  }
  if (kV6 || mapped_in_v4) {
    for (const HostSocket& socket : host_sockets(AF_INET6)) {
      if (kV6 != (mapped_in_v4 && mapped_connection(socket))) rows.push_back(host_row<Row>(socket));
    }
  }
  return rows;
}

// The processes the layer started on this machine (their start records
// name them), while they run: the usual holders of the sockets a read is
// about, searched before the host's other processes.
std::vector<pid_t> machine_processes() {
  std::vector<pid_t> pids;
  auto directory_path = machine_state_path("processes");
  if (!directory_path) return pids;
  DIR* directory = ::opendir(directory_path->c_str());
  if (!directory) return pids;
  constexpr std::string_view kStart = ".start";
  while (dirent* entry = ::readdir(directory)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(kStart)) continue;
    auto identity = ProcessIdentity::parse(name.substr(0, name.size() - kStart.size()));
    // An id the host has given to another process since is not the one
    // started.
    if (identity && start_time_of(identity->pid) == identity->start) pids.push_back(identity->pid);
  }
  ::closedir(directory);
  return pids;
}

// The socket a descriptor link names, or nothing.
std::optional<std::uint64_t> socket_of_link(int directory, const char* name) {
  char target[64];
  ssize_t n = ::readlinkat(directory, name, target, sizeof target - 1);
  if (n <= 8) return std::nullopt;
  target[n] = '\0';
  unsigned long long inode = 0;
  if (std::sscanf(target, "socket:[%llu]", &inode) != 1) return std::nullopt;
  return inode;
}

// Where a socket was found: its holder and the descriptor there, believed
// again after one look at that descriptor; pid 0 where no process this user
// may read held it. Only the sockets of the last read are kept.
struct FoundOwner {
  pid_t pid = 0;
  int fd = -1;
};
ForkSafeMutex g_owners_mutex;
std::map<std::uint64_t, FoundOwner> g_found_owners;  // guarded by g_owners_mutex

bool still_holds(const FoundOwner& owner, std::uint64_t inode) {
  if (owner.pid == 0) return true;
  std::string fds = "/proc/" + std::to_string(owner.pid) + "/fd";
  int directory = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  auto held = socket_of_link(directory, std::to_string(owner.fd).c_str());
  ::close(directory);
  return held == inode;
}

// Moves the sockets of `wanted` that `pid` holds into `found`.
void search_process(pid_t pid, std::set<std::uint64_t>& wanted,
                    std::map<std::uint64_t, FoundOwner>& found) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = ::opendir(fds.c_str());
  if (!directory) return;
  while (dirent* fd = ::readdir(directory)) {
    if (wanted.empty()) break;
    if (fd->d_name[0] == '.') continue;
    auto inode = socket_of_link(::dirfd(directory), fd->d_name);
    if (!inode || !wanted.erase(*inode)) continue;
    found[*inode] = FoundOwner{pid, std::atoi(fd->d_name)};
  }
  ::closedir(directory);
}

// A process holding each socket of `inodes`. The holders found by earlier
// reads are looked at first, one descriptor each; the sockets left are
// searched for in this process, then in the machine's, and only those
// still left in every process of the host, so that a read does not walk the
// host's processes for sockets it already knows. Where several processes
// hold one socket, the first found is its owner.
std::map<std::uint64_t, pid_t> socket_owners(const std::set<std::uint64_t>& inodes) {
  std::lock_guard guard(g_owners_mutex);
  std::map<std::uint64_t, FoundOwner> found;
  std::set<std::uint64_t> wanted;
  for (std::uint64_t inode : inodes) {
    auto known = g_found_owners.find(inode);
    if (known != g_found_owners.end() && still_holds(known->second, inode))
      found.emplace(inode, known->second);
    else
      wanted.insert(inode);
  }
  if (!wanted.empty()) {
    std::set<pid_t> searched{::getpid()};
    search_process(::getpid(), wanted, found);
    for (pid_t pid : machine_processes()) {
      if (wanted.empty()) break;
      if (searched.insert(pid).second) search_process(pid, wanted, found);
    }
    if (DIR* proc = wanted.empty() ? nullptr : ::opendir("/proc")) {
      while (dirent* entry = ::readdir(proc)) {
        if (wanted.empty()) break;
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || !searched.insert(pid_t(pid)).second) continue;
        search_process(pid_t(pid), wanted, found);
      }
      ::closedir(proc);
    }
    for (std::uint64_t inode : wanted) found.emplace(inode, FoundOwner{});
  }
  std::map<std::uint64_t, pid_t> owners;
  for (const auto& [inode, owner] : found) {
    if (owner.pid != 0) owners.emplace(inode, owner.pid);
  }
  g_found_owners = std::move(found);
  return owners;
}

// The kernel's connections as the table lists them, listeners out; the
// listeners' sockets are kept aside, as their records stay too.
template <class Row>
struct HostTable {
  std::vector<HostRowOf<Row>> rows;
};

auto ends(const MIB_TCPROW_OWNER_MODULE& row) {
  return std::tuple(row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr, row.dwRemotePort);
}
auto ends(const MIB_TCP6ROW_OWNER_MODULE& row) {
  return std::tuple(std::to_array(row.ucLocalAddr), row.dwLocalPort,
                    std::to_array(row.ucRemoteAddr), row.dwRemotePort);
}

template <class Row>
HostTable<Row> host_table() {
  HostTable<Row> table;
  std::vector<HostRowOf<Row>> host = host_connections<Row>();
  using Ends = decltype(ends(Row{}));
  // The host lets a loopback connection reuse the four ends of one in
  // TIME_WAIT and lists both; Windows ends the old one when its ends are
  // taken again, so only the live connection has a row.
  std::set<Ends> live;
  for (const auto& row : host) {
    if (!row.listener && row.row.dwState != MIB_TCP_STATE_TIME_WAIT) live.insert(ends(row.row));
  }
  // The kernel writes the file a page per read and takes up each page
  // where its hash chain stood, so that a chain that changes meanwhile
  // repeats a row it gave before: a socket is listed once.
  std::set<std::tuple<Ends, std::uint64_t>> listed;
  table.rows.reserve(host.size());
  for (auto& row : host) {
    if (row.listener) continue;
    if (row.row.dwState == MIB_TCP_STATE_TIME_WAIT && live.contains(ends(row.row))) continue;
    if (!listed.emplace(ends(row.row), row.inode).second) continue;
    table.rows.push_back(row);
  }
  return table;
}

// The rows with their owners and creation times. This is the slow part of a
// read (every process's descriptors, a record per owned socket), so it is
// done only once the rows are known to fit.
template <class Row>
std::vector<Row> attributed_rows(HostTable<Row>& table) {
  std::set<std::uint64_t> inodes;
  for (const auto& row : table.rows) {
    if (row.inode != 0) inodes.insert(row.inode);
  }
  std::map<std::uint64_t, pid_t> owners = socket_owners(inodes);
  FileTime now = creation_clock_now();
  // A record stays while either table lists its socket.
  prune_socket_records(
      [] {
        std::set<std::uint64_t> present;
        for (int family : {AF_INET, AF_INET6}) {
          for (const HostSocket& socket : host_sockets(family)) present.insert(socket.inode);
        }
        return present;
      },
      now);
  std::vector<Row> rows;
  rows.reserve(table.rows.size());
  for (auto& row : table.rows) {
    // A connection no process holds (TIME_WAIT) has no owner and no time.
    if (auto owner = owners.find(row.inode); owner != owners.end()) {
      row.row.dwOwningPid = DWORD(owner->second);
      row.row.liCreateTimestamp = std::int64_t(creation_time_of(row.inode, now));
    }
    rows.push_back(row.row);
  }
  return rows;
}

}  // namespace
}  // namespace standin

using standin::fail;
using standin::fail_void;

Win32Result<void> WSAStartup(WORD version_requested, WSADATA* data) {
  QM_WIN32_FAULT("WSAStartup");
  auto ordered = [](WORD version) { return (version & 0xFF) << 8 | version >> 8; };
  WORD machine = standin::hooks::winsock_version();
  if (ordered(version_requested) < ordered(0x0101)) return fail_void(WSAVERNOTSUPPORTED);
  if (!data) return fail_void(WSAEFAULT);
  data->wVersion = ordered(version_requested) < ordered(machine) ? version_requested : machine;
  data->wHighVersion = machine;
  standin::g_starts.fetch_add(1);
  return {};
}

Win32Result<void> WSACleanup() {
  QM_WIN32_FAULT("WSACleanup");
  int starts = standin::g_starts.load();
  while (starts > 0 && !standin::g_starts.compare_exchange_weak(starts, starts - 1)) {
  }
  if (starts <= 0) return fail_void(WSANOTINITIALISED);
  return {};
}

DWORD WSAGetLastError() { return GetLastError(); }

Win32Result<SOCKET> socket(int af, int type, int protocol) {
  QM_WIN32_FAULT("socket");
  QM_RETURN_IF_ERROR(standin::require_started());
  if (af != AF_INET) return fail<SOCKET>(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM) return fail<SOCKET>(WSAESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != IPPROTO_TCP) return fail<SOCKET>(WSAEPROTONOSUPPORT);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail<SOCKET>(standin::wsa_error_from_errno(errno));
  // Made here: its creation time is now.
  if (auto inode = standin::inode_of(fd)) {
    (void)standin::creation_time_of(*inode, standin::creation_clock_now());
  }
  return SOCKET(fd);
}

Win32Result<void> setsockopt(SOCKET s, int level, int name, const void* value, int length) {
  QM_WIN32_FAULT("setsockopt");
  QM_RETURN_IF_ERROR(standin::require_started());
  if (!value || length < int(sizeof(int))) return fail_void(WSAEFAULT);
  if (level != SOL_SOCKET) return fail_void(WSAENOPROTOOPT);
  int on = 0;
  std::memcpy(&on, value, sizeof on);
  if (name == SO_EXCLUSIVEADDRUSE) {
    // The host never lets a second socket bind a taken address unless both
    // ask for reuse: exclusive use is not asking for it.
    int reuse = 0;
    socklen_t size = sizeof reuse;
    if (::getsockopt(standin::fd_of(s), SOL_SOCKET, SO_REUSEADDR, &reuse, &size) != 0) {
      return standin::wsa_fail_errno();
    }
    if (on && reuse) return fail_void(WSAEINVAL);
    return {};
  }
  if (name == SO_REUSEADDR) {
    if (::setsockopt(standin::fd_of(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return standin::wsa_fail_errno();
    }
    return {};
  }
  return fail_void(WSAENOPROTOOPT);
}

Win32Result<void> bind(SOCKET s, const SOCKADDR_IN* address, int length) {
  QM_WIN32_FAULT("bind");
  QM_RETURN_IF_ERROR(standin::require_started());
  if (!address || length < int(sizeof(SOCKADDR_IN))) return fail_void(WSAEFAULT);
  sockaddr_in host = standin::host_address(*address);
  // Windows binds a port whose earlier connections linger in TIME_WAIT;
  // the host does so only with SO_REUSEADDR, which on the host still
  // refuses a second live listener, so exclusive binds stay exclusive.
  int one = 1;
  (void)::setsockopt(standin::fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(standin::fd_of(s), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
    return standin::wsa_fail_errno();
  }
  return {};
}

Win32Result<void> listen(SOCKET s, int backlog) {
  QM_WIN32_FAULT("listen");
  QM_RETURN_IF_ERROR(standin::require_started());
  if (::listen(standin::fd_of(s), backlog) != 0) return standin::wsa_fail_errno();
  return {};
}

Win32Result<void> ioctlsocket(SOCKET s, long command, u_long* argp) {
  QM_WIN32_FAULT("ioctlsocket");
  QM_RETURN_IF_ERROR(standin::require_started());
  if (command != long(FIONBIO)) return fail_void(WSAEINVAL);
  if (!argp) return fail_void(WSAEFAULT);
  int fd = standin::fd_of(s);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return standin::wsa_fail_errno();
  flags = *argp ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, flags) != 0) return standin::wsa_fail_errno();
  return {};
}

Win32Result<void> connect(SOCKET s, const SOCKADDR_IN* address, int length) {
  QM_WIN32_FAULT("connect");
  QM_RETURN_IF_ERROR(standin::require_started());
  if (!address || length < int(sizeof(SOCKADDR_IN))) return fail_void(WSAEFAULT);
  // What the machine's firewall and filters refuse this process's account.
  std::uint32_t destination = ntohl(address->sin_addr);
  std::uint16_t port = ntohs(address->sin_port);
  if (standin::firewall_blocks_connect(destination, port) ||
      standin::filters_block_connect(destination, port)) {
    return fail_void(WSAEACCES);
  }
  sockaddr_in host = standin::host_address(*address);
  while (::connect(standin::fd_of(s), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
    if (errno != EINTR) return standin::wsa_fail_errno();
  }
  return {};
}

Win32Result<void> closesocket(SOCKET s) {
  QM_WIN32_FAULT("closesocket");
  QM_RETURN_IF_ERROR(standin::require_started());
  int fd = standin::fd_of(s);
  auto inode = standin::inode_of(fd);
  if (!inode) return fail_void(WSAENOTSOCK);
  if (::close(fd) != 0 && errno != EINTR) return standin::wsa_fail_errno();
  // The record goes with the socket; one still held by another process is
  // seen again (with a later time) when a table read meets it.
  standin::forget_socket_record(*inode);
  return {};
}

Win32Result<SOCKET> accept(SOCKET s) {
  QM_WIN32_FAULT("accept");
  QM_RETURN_IF_ERROR(standin::require_started());
  int listener = standin::fd_of(s);
  int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0) return fail<SOCKET>(standin::wsa_error_from_errno(errno));
  const int mode = SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, mode);
    if (fd >= 0) return SOCKET(fd);
    switch (errno) {
      case EINTR:
        continue;
      // The host passes on network errors of the new connection here;
      // Windows reports such a connection as aborted.
      case EPROTO:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case ENETDOWN:
        return fail<SOCKET>(WSAECONNABORTED);
      default:
        return fail<SOCKET>(standin::wsa_error_from_errno(errno));
    }
  }
}

Win32Result<SOCKADDR_IN> getsockname(SOCKET s) {
  sockaddr_in host{};
  socklen_t size = sizeof host;
  if (::getsockname(standin::fd_of(s), reinterpret_cast<sockaddr*>(&host), &size) != 0) {
    return fail<SOCKADDR_IN>(standin::wsa_error_from_errno(errno));
  }
  SOCKADDR_IN out{};
  out.sin_family = host.sin_family;
  out.sin_port = host.sin_port;
  out.sin_addr = host.sin_addr.s_addr;
  return out;
}

namespace {
// The rows a host table of `rows` may grow by before the caller's next read:
// a quarter more, and a few for a table that was nearly empty.
std::size_t growth_room(std::size_t rows) { return rows / 4 + 16; }
}  // namespace

namespace {

// One table's read: the size is settled before the rows are attributed, so
// that a caller's size query and its read see the host's table a moment
// apart rather than a whole attribution apart, in which a busy host adds
// rows. A size query alone reads no table once this process has read one:
// the rows of that read and a quarter more are room enough for the read
// that follows, or else that read says how much it needs.
template <class Row, class Fill>
Win32Result<void> read_table(void* table, DWORD* size, bool order,
                             std::atomic<std::size_t>& last_rows, Fill fill) {
  std::size_t host_rows = 0;
  standin::HostTable<Row> host;
  if (std::size_t last = last_rows.load(); !table && last != standin::kNoRead) {
    host_rows = last + growth_room(last);
  } else {
    host = standin::host_table<Row>();
    host_rows = host.rows.size();
    last_rows.store(host_rows);
  }
  auto filled = fill(table, size, order, host_rows, [&] { return standin::attributed_rows(host); });
  if (table && !filled && filled.error() == ERROR_INSUFFICIENT_BUFFER) {
    // The host's table goes on moving while the caller makes room (a burst
    // of connects adds rows to every read): ask for a quarter more, as a
    // size query does, so that the next read holds what came meanwhile.
    std::uint64_t room = std::uint64_t(*size) + growth_room(host_rows) * sizeof(Row);
    *size = DWORD(std::min<std::uint64_t>(room, 0xFFFFFFFFu));
  }
  return filled;
}

}  // namespace

Win32Result<void> GetExtendedTcpTable(void* table, DWORD* size, bool order, ULONG af,
                                      TCP_TABLE_CLASS table_class, ULONG reserved) {
  QM_WIN32_FAULT("GetExtendedTcpTable");
  if (!size || reserved != 0) return fail_void(ERROR_INVALID_PARAMETER);
  if ((af != AF_INET && af != AF_INET6) || table_class != TCP_TABLE_OWNER_MODULE_CONNECTIONS) {
    return fail_void(ERROR_NOT_SUPPORTED);
  }
  if (af == AF_INET6) {
    return read_table<MIB_TCP6ROW_OWNER_MODULE>(
        table, size, order, standin::g_last_host_rows6,
        [](void* t, DWORD* s, bool o, std::size_t n,
           FunctionRef<std::vector<MIB_TCP6ROW_OWNER_MODULE>()> rows) {
          return detail::fill_tcp6_table(t, s, o, n, rows);
        });
  }
  return read_table<MIB_TCPROW_OWNER_MODULE>(
      table, size, order, standin::g_last_host_rows,
      [](void* t, DWORD* s, bool o, std::size_t n,
         FunctionRef<std::vector<MIB_TCPROW_OWNER_MODULE>()> rows) {
        return detail::fill_tcp_table(t, s, o, n, rows);
      });
}

namespace testing {
int winsock_starts() { return standin::g_starts.load(); }
}  // namespace testing

}  // namespace quillmere::win32
