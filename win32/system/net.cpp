// Winsock and the TCP table through the system's calls. The system's
// firewall and filtering platform decide what a connect may reach.
#include "win32/net.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <vector>

#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/tcp_table.h"

namespace quillmere::win32 {
namespace {

// Forwards the layer's socket, event and TCP-table calls to Winsock and the IP helper, and turns
// their error returns into Win32Result. Socket calls share one path: socket_result or wsa_failure
// reads the thread's last WSA code right after the call that failed. Table requests are narrowed
// to one table class and two address families, then go through system_table, which either counts
// rows or reads them all before a fill function writes the caller's buffer. A successful
// WSAStartup has to come before the socket calls, and each one is paired with a WSACleanup;
// g_starts keeps the balance.
static_assert(sizeof(SOCKADDR_IN) == sizeof(::sockaddr_in));
static_assert(sizeof(MIB_TCPROW_OWNER_MODULE) == sizeof(::MIB_TCPROW_OWNER_MODULE));
static_assert(sizeof(MIB_TCP6ROW_OWNER_MODULE) == sizeof(::MIB_TCP6ROW_OWNER_MODULE));
// Equal sizes alone would not show that the 64-bit timestamp sits at the same place after the
// DWORD fields, so its offset is checked as well.
static_assert(offsetof(MIB_TCP6ROW_OWNER_MODULE, liCreateTimestamp) ==
              offsetof(::MIB_TCP6ROW_OWNER_MODULE, liCreateTimestamp));
static_assert(sizeof(WSANETWORKEVENTS) == sizeof(::WSANETWORKEVENTS));

// Successful starts less successful cleanups, atomic because any thread may make either call.
std::atomic<int> g_starts{0};

// A failed socket call: its WSA code, which is the thread's last error.
auto wsa_failure() { return Err(static_cast<DWORD>(::WSAGetLastError())); }

Win32Result<void> socket_result(int result) {
  if (result == SOCKET_ERROR) return wsa_failure();
  return {};
}

// The cast hands over the caller's own memory without a copy, which holds only while both address
// structures have the same layout.
const ::sockaddr* system_address(const SOCKADDR_IN* address) {
  return reinterpret_cast<const ::sockaddr*>(address);
}

// One of the system's tables of connections (AF_INET or AF_INET6), read
// whole: it is asked again with the size it names while connections come
// and go.
template <class Row>
Win32Result<std::vector<Row>> system_rows(ULONG af) {
  // 64-bit elements keep the buffer aligned for the rows' 64-bit fields; 1024 of them give a first
  // try of 8192 bytes.
  std::vector<std::uint64_t> buffer(1024);
  for (int attempt = 0; attempt < 16; ++attempt) {
    ::DWORD size = static_cast<::DWORD>(buffer.size() * sizeof buffer[0]);
    ::DWORD status = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, af,
                                           ::TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      // The division rounds down, and the 64 extra elements (512 bytes) cover both that and
      // connections opened before the next try. A named size of 10000 bytes gives 1250 + 64 = 1314
      // elements, or 10512 bytes.
      buffer.resize(size / sizeof buffer[0] + 64);
      continue;
    }
    if (status != NO_ERROR) return native::failure(static_cast<DWORD>(status));
    std::optional<std::vector<Row>> rows;
    if constexpr (std::is_same_v<Row, MIB_TCP6ROW_OWNER_MODULE>)
      rows = parse_tcp6_table(buffer.data(), size);
    else
      rows = parse_tcp_table(buffer.data(), size);
    // The parser found no well-formed table in the bytes, which is reported as bad data and not as
    // an empty table.
    if (!rows) return native::failure(ERROR_INVALID_DATA);
    return std::move(*rows);
  }
  // The table outgrew the buffer on 16 tries in a row; giving up here keeps the loop finite.
  return native::failure(ERROR_INSUFFICIENT_BUFFER);
}

// How many rows the system's table holds, from its own size query alone:
// a caller's size query costs one system call, not a read of the table.
Win32Result<std::size_t> system_row_count(ULONG af, std::size_t row_size) {
  ::DWORD size = 0;
  ::DWORD status =
      ::GetExtendedTcpTable(nullptr, &size, FALSE, af, ::TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
  // With no buffer, ERROR_INSUFFICIENT_BUFFER is the expected answer and comes with the size, so
  // it counts as success.
  if (status != ERROR_INSUFFICIENT_BUFFER && status != NO_ERROR)
    return native::failure(static_cast<DWORD>(status));
  // This also keeps the unsigned subtraction below from wrapping round.
  if (size <= kTcpTableHeaderSize) return std::size_t{0};
  // Rounds up, so a partial row counts as a whole one: 330 bytes after the header with rows of 160
  // give (330 + 159) / 160 = 3.
  return (size - kTcpTableHeaderSize + row_size - 1) / row_size;
}

// Chooses between counting and reading by whether the caller gave a buffer. The system is asked
// for unsorted rows either way, and the wish for order goes on to `fill`. The row callback refers
// to a local vector, so `fill` may call it only before returning.
template <class Row, class Fill>
Win32Result<void> system_table(void* table, DWORD* size, bool order, ULONG af, Fill fill) {
  if (!table) {
    QM_ASSIGN_OR_RETURN(std::size_t count, system_row_count(af, sizeof(Row)));
    return fill(table, size, order, count, [] { return std::vector<Row>(); });
  }
  QM_ASSIGN_OR_RETURN(std::vector<Row> rows, system_rows<Row>(af));
  return fill(table, size, order, rows.size(), [&] { return rows; });
}

}  // namespace

Win32Result<void> WSAStartup(WORD version_requested, WSADATA* data) {
  QM_WIN32_FAULT("WSAStartup");
  if (!data) return native::failure(WSAEFAULT);
  ::WSADATA system{};
  // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before Winsock has
  // started.
  if (int status = ::WSAStartup(version_requested, &system); status != 0) {
    return native::failure(static_cast<DWORD>(status));
  }
  // Only the two version fields are passed back; the rest of the caller's record keeps what it
  // held.
  data->wVersion = system.wVersion;
  data->wHighVersion = system.wHighVersion;
  g_starts.fetch_add(1);
  return {};
}

Win32Result<void> WSACleanup() {
  QM_WIN32_FAULT("WSACleanup");
  // A failed cleanup returns here, so the count drops only when the system has really released a
  // start.
  QM_RETURN_IF_ERROR(socket_result(::WSACleanup()));
  g_starts.fetch_sub(1);
  return {};
}

DWORD WSAGetLastError() { return static_cast<DWORD>(::WSAGetLastError()); }

Win32Result<SOCKET> socket(int af, int type, int protocol) {
  QM_WIN32_FAULT("socket");
  // The layer's sockets are IPv4 streams, as its callers make them.
  if (af != AF_INET) return native::failure(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM) return native::failure(WSAESOCKTNOSUPPORT);
  ::SOCKET s = ::socket(af, type, protocol);
  // The sentinel is tested on the system's own type, before the cast to the layer's.
  if (s == INVALID_SOCKET) return wsa_failure();
  return static_cast<SOCKET>(s);
}

Win32Result<void> setsockopt(SOCKET s, int level, int name, const void* value, int length) {
  QM_WIN32_FAULT("setsockopt");
  return socket_result(::setsockopt(s, level, name, static_cast<const char*>(value), length));
}

Win32Result<void> bind(SOCKET s, const SOCKADDR_IN* address, int length) {
  QM_WIN32_FAULT("bind");
  return socket_result(::bind(s, system_address(address), length));
}

Win32Result<void> listen(SOCKET s, int backlog) {
  QM_WIN32_FAULT("listen");
  return socket_result(::listen(s, backlog));
}

// Works on a local copy of the system's type. A null `argp` sends 0, and the caller's value is
// overwritten only after success, so a failed call leaves it as it was.
Win32Result<void> ioctlsocket(SOCKET s, long command, u_long* argp) {
  QM_WIN32_FAULT("ioctlsocket");
  ::u_long value = argp ? *argp : 0;
  QM_RETURN_IF_ERROR(socket_result(::ioctlsocket(s, command, &value)));
  if (argp) *argp = static_cast<u_long>(value);
  return {};
}

// On a non-blocking socket a connect still under way comes back as the failure WSAEWOULDBLOCK,
// which callers must tell apart from a refusal.
Win32Result<void> connect(SOCKET s, const SOCKADDR_IN* address, int length) {
  QM_WIN32_FAULT("connect");
  return socket_result(::connect(s, system_address(address), length));
}

Win32Result<void> closesocket(SOCKET s) {
  QM_WIN32_FAULT("closesocket");
  return socket_result(::closesocket(s));
}

// The peer's address is not asked for. The new socket is the caller's to close with closesocket.
Win32Result<SOCKET> accept(SOCKET s) {
  QM_WIN32_FAULT("accept");
  ::SOCKET connection = ::accept(s, nullptr, nullptr);
  if (connection == INVALID_SOCKET) return wsa_failure();
  return static_cast<SOCKET>(connection);
}

Win32Result<Handle> WSACreateEvent() {
  QM_WIN32_FAULT("WSACreateEvent");
  ::WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return wsa_failure();
  // WSACloseEvent is CloseHandle.
  return native::adopt(native::Kind::kernel, event);
}

// Selecting events also makes the socket non-blocking, so later calls on it may fail with
// WSAEWOULDBLOCK.
Win32Result<void> WSAEventSelect(SOCKET s, const Handle& event, long network_events) {
  QM_WIN32_FAULT("WSAEventSelect");
  return socket_result(::WSAEventSelect(s, native::handle_of(event), network_events));
}

// Reading the record clears it, and passing the event resets that in the same step, so each result
// must be handled when it is returned.
Win32Result<WSANETWORKEVENTS> WSAEnumNetworkEvents(SOCKET s, const Handle& event) {
  QM_WIN32_FAULT("WSAEnumNetworkEvents");
  ::WSANETWORKEVENTS system{};
  QM_RETURN_IF_ERROR(socket_result(::WSAEnumNetworkEvents(s, native::handle_of(event), &system)));
  WSANETWORKEVENTS events{};
  events.lNetworkEvents = system.lNetworkEvents;
  std::copy(std::begin(system.iErrorCode), std::end(system.iErrorCode), events.iErrorCode);
  return events;
}

Win32Result<SOCKADDR_IN> getsockname(SOCKET s) {
  SOCKADDR_IN address{};
  // In and out parameter: the system reads the room available and writes back the length it used.
  int length = sizeof address;
  QM_RETURN_IF_ERROR(
      socket_result(::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length)));
  return address;
}

Win32Result<void> GetExtendedTcpTable(void* table, DWORD* size, bool order, ULONG af,
                                      TCP_TABLE_CLASS table_class, ULONG reserved) {
  QM_WIN32_FAULT("GetExtendedTcpTable");
  // Malformed arguments are refused before unsupported ones, so a null `size` gives
  // ERROR_INVALID_PARAMETER whatever the family or class.
  if (!size || reserved != 0) return native::failure(ERROR_INVALID_PARAMETER);
  if ((af != AF_INET && af != AF_INET6) || table_class != TCP_TABLE_OWNER_MODULE_CONNECTIONS) {
    return native::failure(ERROR_NOT_SUPPORTED);
  }
  // AF_INET6 gives MIB_TCP6TABLE_OWNER_MODULE
  // (https://learn.microsoft.com/en-us/windows/win32/api/iphlpapi/nf-iphlpapi-getextendedtcptable).
  if (af == AF_INET6) {
    // The row type settles the row size, the parser and the fill function together, so the three
    // cannot disagree.
    return system_table<MIB_TCP6ROW_OWNER_MODULE>(
        table, size, order, af,
        [](void* t, DWORD* s, bool o, std::size_t n,
           FunctionRef<std::vector<MIB_TCP6ROW_OWNER_MODULE>()> rows) {
          return detail::fill_tcp6_table(t, s, o, n, rows);
        });
  }
  return system_table<MIB_TCPROW_OWNER_MODULE>(
      table, size, order, af,
      [](void* t, DWORD* s, bool o, std::size_t n,
         FunctionRef<std::vector<MIB_TCPROW_OWNER_MODULE>()> rows) {
        return detail::fill_tcp_table(t, s, o, n, rows);
      });
}

namespace testing {
int winsock_starts() { return g_starts.load(); }
}  // namespace testing
}  // namespace quillmere::win32
