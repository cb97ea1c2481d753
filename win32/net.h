// Winsock listeners and connects, and the TCP connection table with owning
// processes and creation times.
//
//   WSADATA data{};
//   QM_RETURN_IF_ERROR(WSAStartup(0x0202, &data));  // once per WSACleanup
//   QM_ASSIGN_OR_RETURN(SOCKET s, win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
//   int one = 1;
//   QM_RETURN_IF_ERROR(setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one));
//   SOCKADDR_IN address = loopback_address(port);
//   QM_RETURN_IF_ERROR(bind(s, &address, sizeof address));  // WSAEADDRINUSE when taken
//   QM_RETURN_IF_ERROR(listen(s, SOMAXCONN));
//   u_long on = 1;
//   QM_RETURN_IF_ERROR(ioctlsocket(s, FIONBIO, &on));
//   acceptor.assign(boost::asio::ip::tcp::v4(),
//                   static_cast<boost::asio::ip::tcp::acceptor::native_handle_type>(s));  // Asio
//                   owns it
//
// A SOCKET is the native handle Asio takes (the host descriptor here). A
// failed call sets the thread's last error, which WSAGetLastError reads, to
// its WSA code. The names the host's socket headers define as well (AF_INET,
// SOCK_STREAM, IPPROTO_TCP, SOL_SOCKET, FIONBIO) are theirs, so that this
// header compiles beside Asio; a Windows build has them from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/time.h"

// After the layer's constants, so that the system's spellings of the same
// values are the ones that stand.
#ifdef _WIN32
#include "win32/windows_sdk.h"
// The layer's own constant below, of the same value, which callers name
// as win32::SO_EXCLUSIVEADDRUSE.
#undef SO_EXCLUSIVEADDRUSE
#else
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace quillmere::win32 {

using WORD = std::uint16_t;
using u_long = std::uint32_t;
using ULONG = std::uint32_t;
using SOCKET = std::uintptr_t;
#ifndef _WIN32
// Winsock's own macro on Windows, of the same value.
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
#endif
// setsockopt at SOL_SOCKET: no other socket may bind the same address.
inline constexpr int SO_EXCLUSIVEADDRUSE = ~4;

// The 16-byte IPv4 address: family, port and address in network byte
// order, eight zero bytes.
struct SOCKADDR_IN {
  std::uint16_t sin_family;
  std::uint16_t sin_port;
  std::uint32_t sin_addr;
  std::uint8_t sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

// 127.0.0.1 (or `address`, host order) on `port` (host order).
SOCKADDR_IN loopback_address(std::uint16_t port, std::uint32_t address = 0x7F000001);

// What the callers read of WSADATA.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

// Version 2.2 (0x0202) and lower: the version this machine gives in
// wVersion. A success counts one start, balanced by one WSACleanup; a
// request below 1.1 is WSAVERNOTSUPPORTED. Fails on demand as "WSAStartup".
Win32Result<void> WSAStartup(WORD version_requested, WSADATA* data);
// WSANOTINITIALISED without a start outstanding.
Win32Result<void> WSACleanup();
DWORD WSAGetLastError();

// Called as win32::socket: the host's enum arguments find ::socket too.
// Every socket call is WSANOTINITIALISED without a start outstanding.
// AF_INET and SOCK_STREAM only (WSAEAFNOSUPPORT, WSAESOCKTNOSUPPORT).
Win32Result<SOCKET> socket(int af, int type, int protocol);
// SO_EXCLUSIVEADDRUSE and SO_REUSEADDR at SOL_SOCKET; a 4-byte value.
Win32Result<void> setsockopt(SOCKET s, int level, int name, const void* value, int length);
Win32Result<void> bind(SOCKET s, const SOCKADDR_IN* address, int length);
Win32Result<void> listen(SOCKET s, int backlog);
// FIONBIO: non-blocking while *argp is non-zero.
Win32Result<void> ioctlsocket(SOCKET s, long command, u_long* argp);
// A blocking connect, or WSAEWOULDBLOCK on a non-blocking socket. The
// machine's recorded firewall rules and filtering-platform filters hold for
// the current token: a destination they refuse its account is WSAEACCES
// (the host does not filter; the layer does, for its own callers).
Win32Result<void> connect(SOCKET s, const SOCKADDR_IN* address, int length);
Win32Result<void> closesocket(SOCKET s);
// The next connection waiting on a listening socket, as a new connected
// socket that is non-blocking as its listener is. WSAEWOULDBLOCK on a
// non-blocking listener with none waiting; WSAECONNABORTED or WSAECONNRESET
// for a connection its client gave up before it was taken (the listener is
// fine); WSAEMFILE or WSAENOBUFS while descriptors or buffers run short.
// Fails on demand as "accept".
Win32Result<SOCKET> accept(SOCKET s);

#ifdef _WIN32
// Network events signalled through an event object, for the Windows build's
// wait for a connection (Asio's readiness wait does not serve a Windows
// listener; the Linux build keeps it). Only that build calls them, so the
// stand-in has none of them, and their tests run on Windows only.
//
//   QM_ASSIGN_OR_RETURN(Handle event, WSACreateEvent());
//   QM_RETURN_IF_ERROR(WSAEventSelect(listener, event, FD_ACCEPT));
//   ... wait for `event` (WaitForSingleObject, or Asio's object_handle) ...
//   QM_ASSIGN_OR_RETURN(WSANETWORKEVENTS events, WSAEnumNetworkEvents(listener, event));
//   if (events.lNetworkEvents & FD_ACCEPT) ... accept until WSAEWOULDBLOCK

// What WSAEnumNetworkEvents reports: the events recorded (FD_ACCEPT, ...),
// each with its error code at its bit (FD_ACCEPT_BIT): 0, or the WSA code of
// a failure of the socket.
struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};

// A new manual-reset event, not signalled. Fails on demand as
// "WSACreateEvent".
Win32Result<Handle> WSACreateEvent();
// Records the `network_events` of `s` and signals `event` for them, and
// makes `s` non-blocking (for good: FIONBIO cannot clear it while an
// association stands). An event that has already happened is recorded at
// once: a connection that waits before the call signals FD_ACCEPT. A
// recorded event is not recorded again until the call it stands for
// (accept for FD_ACCEPT) re-enables it. A socket accepted from `s` takes
// the same association; an invalid Handle with no events ends it. Fails on
// demand as "WSAEventSelect".
Win32Result<void> WSAEventSelect(SOCKET s, const Handle& event, long network_events);
// The events recorded for `s` since the last call, which it clears, and
// resets `event`. Fails on demand as "WSAEnumNetworkEvents".
Win32Result<WSANETWORKEVENTS> WSAEnumNetworkEvents(SOCKET s, const Handle& event);
#endif

// The address (and port) a socket is bound to.
Win32Result<SOCKADDR_IN> getsockname(SOCKET s);

// ---------------------------------------------------------------------------
// The TCP table.

enum TCP_TABLE_CLASS {
  TCP_TABLE_OWNER_MODULE_CONNECTIONS = 7,
};

enum MIB_TCP_STATE : DWORD {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
};

// One row, 160 bytes: addresses and ports in network byte order (a port in
// the low 16 bits of its DWORD), the owner, its creation time at offset 24
// on the clock of GetProcessTimes, and module information the stand-in
// leaves zero.
struct MIB_TCPROW_OWNER_MODULE {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
  std::int64_t liCreateTimestamp;
  std::uint64_t OwningModuleInfo[16];
};
static_assert(sizeof(MIB_TCPROW_OWNER_MODULE) == 160);
static_assert(offsetof(MIB_TCPROW_OWNER_MODULE, liCreateTimestamp) == 24);
// The table: dwNumEntries in the first 4 bytes, the rows from byte 8.
inline constexpr std::size_t kTcpTableHeaderSize = 8;

// One row of the IPv6 table, 192 bytes: addresses as their 16 bytes, scope
// ids and ports in network byte order (a port in the low 16 bits), the
// owner and its creation time at offset 56, module information the
// stand-in leaves zero
// (https://learn.microsoft.com/en-us/windows/win32/api/tcpmib/ns-tcpmib-mib_tcp6row_owner_module).
struct MIB_TCP6ROW_OWNER_MODULE {
  std::uint8_t ucLocalAddr[16];
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  std::uint8_t ucRemoteAddr[16];
  DWORD dwRemoteScopeId;
  DWORD dwRemotePort;
  DWORD dwState;
  DWORD dwOwningPid;
  std::int64_t liCreateTimestamp;
  std::uint64_t OwningModuleInfo[16];
};
static_assert(sizeof(MIB_TCP6ROW_OWNER_MODULE) == 192);
static_assert(offsetof(MIB_TCP6ROW_OWNER_MODULE, liCreateTimestamp) == 56);
// The IPv6 table has the same header: dwNumEntries, then (padded to the
// rows' alignment) the rows from byte 8
// (https://learn.microsoft.com/en-us/windows/win32/api/tcpmib/ns-tcpmib-mib_tcp6table_owner_module).

// AF_INET (MIB_TCPROW_OWNER_MODULE rows) or AF_INET6
// (MIB_TCP6ROW_OWNER_MODULE rows) and TCP_TABLE_OWNER_MODULE_CONNECTIONS
// (every connection but listeners); another family or class
// ERROR_NOT_SUPPORTED, a missing size or
// a reserved value ERROR_INVALID_PARAMETER. A buffer smaller than the table
// gives ERROR_INSUFFICIENT_BUFFER with room in *size for the table now and
// a quarter more; none at all gives it with room for the process's last
// read and a quarter more (the size now, before its first read); on the
// stand-in, where the host's table moves between reads, a size answer is
// thus more than the exact one. Else the table is written and
// *size is its length. The creation
// time of a socket the layer made is when it made it; of another, when the
// layer first saw it. Fails on demand as "GetExtendedTcpTable".
Win32Result<void> GetExtendedTcpTable(void* table, DWORD* size, bool order, ULONG af,
                                      TCP_TABLE_CLASS table_class, ULONG reserved);

// The rows of a table buffer as GetExtendedTcpTable wrote it; nullopt when
// the count does not fit `size`.
std::optional<std::vector<MIB_TCPROW_OWNER_MODULE>> parse_tcp_table(const void* table, DWORD size);
std::optional<std::vector<MIB_TCP6ROW_OWNER_MODULE>> parse_tcp6_table(const void* table,
                                                                      DWORD size);

namespace testing {
// Changes to what the next table reads of this process see, for the
// callers' checks: rows added after the host's on every read (a second row
// for one connection, an owner whose id was reused); a table that grows by
// one row before each of the next `growing_reads` reads with a buffer, so
// that they need more room than the size read before; a written count of
// rows larger than fits.
struct TcpTableHooks {
  std::vector<MIB_TCPROW_OWNER_MODULE> extra_rows{};
  std::uint32_t growing_reads = 0;
  std::optional<DWORD> claimed_rows{};
  // The host's own rows left out, so that a test of the rows above does not
  // meet the connections other programs make meanwhile.
  bool without_host_rows = false;
  // Rows added to every read of the IPv6 table.
  std::vector<MIB_TCP6ROW_OWNER_MODULE> extra_rows6{};
};
void set_tcp_table_hooks(TcpTableHooks hooks);
// Which table of the stand-in lists a connection of a dual-mode IPv6
// socket whose ends are IPv4 addresses. The dual-stack and the table pages
// do not say
// (https://learn.microsoft.com/en-us/windows/win32/winsock/dual-stack-sockets,
// https://learn.microsoft.com/en-us/windows/win32/api/iphlpapi/nf-iphlpapi-getextendedtcptable):
// the IPv6 table, with both ends IPv4-mapped (::ffff:a.b.c.d), as the host
// itself lists them (the default); or the IPv4 table, with the plain
// addresses. Nothing changes on Windows, which answers for itself.
enum class MappedConnections : std::uint8_t { InIpv6Table, InIpv4Table };
void set_mapped_connections(MappedConnections where);
// The machine's reply to WSAStartup (0x0202 unless set: 0x0101 as an old
// stack gives).
void set_winsock_version(WORD version);
// Starts outstanding in this process.
int winsock_starts();
}  // namespace testing

}  // namespace quillmere::win32
