#include "win32/net.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/fault.h"
#include "win32/filtering.h"
#include "win32/filtering_testing.h"
#include "win32/firewall.h"
#include "win32/process.h"
#include "win32/process_test_child.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/testing/test_machine.h"
#ifndef _WIN32
#include "win32/standin/account.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/token.h"
#endif

namespace quillmere::win32 {
namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data{};
    ASSERT_TRUE(WSAStartup(0x0202, &data));
  }
  void TearDown() override {
    testing::set_tcp_table_hooks({});
    testing::set_winsock_version(0x0202);
    testing::clear_faults();
    while (testing::winsock_starts() > 0) (void)WSACleanup();
  }

  // A loopback listener as the gateway binds it, on a port the host picks.
  SOCKET listener() {
    auto s = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_TRUE(s);
    int one = 1;
    EXPECT_TRUE(setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one));
    SOCKADDR_IN address = loopback_address(0);
    EXPECT_TRUE(bind(*s, &address, sizeof address));
    EXPECT_TRUE(listen(*s, 5));
    u_long on = 1;
    EXPECT_TRUE(ioctlsocket(*s, FIONBIO, &on));
    return *s;
  }
  static std::uint16_t port_of(SOCKET s) { return ntohs(getsockname(s)->sin_port); }
  // A client socket connected to the listener `server`.
  static SOCKET connected_to(SOCKET server) {
    auto client = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_TRUE(client);
    SOCKADDR_IN address = loopback_address(port_of(server));
    EXPECT_TRUE(connect(*client, &address, sizeof address));
    return client.value_or(INVALID_SOCKET);
  }

  // The table read into `buffer` after a size query, `size` its length. The
  // host's table moves with every other test running at once, by more rows
  // in one read than any fixed room: the room offered past the size last
  // reported doubles with each read the table outgrew.
  static bool fill_table(std::vector<std::uint64_t>& buffer, DWORD& size, ULONG af = AF_INET) {
    auto query =
        GetExtendedTcpTable(nullptr, &size, false, af, TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    EXPECT_EQ(query.error(), ERROR_INSUFFICIENT_BUFFER);
    for (std::size_t room = 16; room <= 16u << 12; room *= 2) {
      buffer.assign((size + 7) / 8 + room * sizeof(MIB_TCP6ROW_OWNER_MODULE) / 8, 0);
      size = DWORD(buffer.size() * 8);
      auto read = GetExtendedTcpTable(buffer.data(), &size, false, af,
                                      TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
      if (read) return true;
      EXPECT_EQ(read.error(), ERROR_INSUFFICIENT_BUFFER);
    }
    ADD_FAILURE() << "the table kept growing";
    return false;
  }

  static std::vector<MIB_TCPROW_OWNER_MODULE> read_table() {
    std::vector<std::uint64_t> buffer;
    DWORD size = 0;
    if (!fill_table(buffer, size)) return {};
    return parse_tcp_table(buffer.data(), size).value();
  }
  static std::vector<MIB_TCP6ROW_OWNER_MODULE> read_table6() {
    std::vector<std::uint64_t> buffer;
    DWORD size = 0;
    if (!fill_table(buffer, size, AF_INET6)) return {};
    return parse_tcp6_table(buffer.data(), size).value();
  }

  standin::TestMachine machine_;
};

TEST_F(NetTest, StartsAndCleanupsBalanceAndOldStacksReportTheirVersion) {
  WSADATA data{};
  ASSERT_TRUE(WSAStartup(0x0202, &data));
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(testing::winsock_starts(), 2);
  ASSERT_TRUE(WSACleanup());
  ASSERT_TRUE(WSACleanup());
  // Wine's Winsock needs no start: a cleanup too many and a socket without
  // a start succeed there.
  if (!testing_child::under_wine()) {
    EXPECT_EQ(WSACleanup().error(), WSANOTINITIALISED);
    EXPECT_EQ(win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP).error(), WSANOTINITIALISED);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }

#ifndef _WIN32
  // A stack of version 1.1 (the stand-in's machine plays one) still counts
  // the start, which wants its cleanup.
  testing::set_winsock_version(0x0101);
  ASSERT_TRUE(WSAStartup(0x0202, &data));
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(testing::winsock_starts(), 1);
  EXPECT_EQ(WSAStartup(0x0001, &data).error(), WSAVERNOTSUPPORTED);
#else
  ASSERT_TRUE(WSAStartup(0x0202, &data));
#endif

  testing::fail_call("WSAStartup", 1, WSAENOBUFS);
  EXPECT_EQ(WSAStartup(0x0202, &data).error(), WSAENOBUFS);
  EXPECT_EQ(testing::winsock_starts(), 1);
}

TEST_F(NetTest, ExclusiveBindOfATakenPortIsRefusedWithItsWsaCode) {
  SOCKET taken = listener();
  auto second = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(second);
  int one = 1;
  ASSERT_TRUE(setsockopt(*second, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one));
  SOCKADDR_IN address = loopback_address(port_of(taken));
  EXPECT_EQ(bind(*second, &address, sizeof address).error(), WSAEADDRINUSE);
  EXPECT_EQ(WSAGetLastError(), 10048u);
  // Not an address of this host.
  SOCKADDR_IN foreign = loopback_address(0, 0x0AFFFF01);
  EXPECT_EQ(bind(*second, &foreign, sizeof foreign).error(), WSAEADDRNOTAVAIL);
  // Exclusive use and reuse exclude each other.
  auto third = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(setsockopt(*third, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
  EXPECT_EQ(setsockopt(*third, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one).error(),
            WSAEINVAL);
  EXPECT_EQ(win32::socket(AF_INET + 8, SOCK_STREAM, 0).error(), WSAEAFNOSUPPORT);
  for (SOCKET s : std::vector<SOCKET>{taken, *second, *third}) EXPECT_TRUE(closesocket(s));
  EXPECT_EQ(closesocket(taken).error(), WSAENOTSOCK);
}

// A listener's port whose accepted connection the server closed first
// (so it lingers in TIME_WAIT) binds again, as a new launch's listener does.
TEST_F(NetTest, APortWithAConnectionInTimeWaitBindsAgain) {
  SOCKET server = listener();
  const std::uint16_t port = port_of(server);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.assign(boost::asio::ip::tcp::v4(), static_cast<int>(server));
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::asio::ip::tcp::socket accepted = acceptor.accept();
  accepted.close();
  char byte;
  boost::system::error_code ended;
  client.read_some(boost::asio::buffer(&byte, 1), ended);
  EXPECT_EQ(ended, boost::asio::error::eof);
  client.close();
  acceptor.close();

  auto again = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(again);
  int one = 1;
  ASSERT_TRUE(setsockopt(*again, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one));
  SOCKADDR_IN address = loopback_address(port);
  EXPECT_TRUE(bind(*again, &address, sizeof address));
  EXPECT_TRUE(listen(*again, 5));
  EXPECT_TRUE(closesocket(*again));
}

TEST_F(NetTest, AsioAcceptsOnTheListenerAndTheTableShowsTheClientRow) {
  SOCKET server = listener();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.assign(boost::asio::ip::tcp::v4(), static_cast<int>(server));

  FileTime before = GetProcessTimes(GetCurrentProcess())->creation_time;
  auto client = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(client);
  SOCKADDR_IN address = loopback_address(port_of(server));
  ASSERT_TRUE(connect(*client, &address, sizeof address));
  boost::asio::ip::tcp::socket accepted = acceptor.accept();
  SOCKADDR_IN local = *getsockname(*client);

  const MIB_TCPROW_OWNER_MODULE* found = nullptr;
  std::vector<MIB_TCPROW_OWNER_MODULE> rows = read_table();
  for (const auto& row : rows) {
    EXPECT_NE(row.dwState, DWORD(MIB_TCP_STATE_LISTEN));
    if (row.dwLocalAddr == local.sin_addr && row.dwLocalPort == local.sin_port &&
        row.dwRemotePort == address.sin_port) {
      EXPECT_EQ(found, nullptr) << "one row per end";
      found = &row;
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->dwState, DWORD(MIB_TCP_STATE_ESTAB));
  EXPECT_EQ(found->dwRemoteAddr, htonl(0x7F000001));
  // Wine's table names neither the owning process nor its creation time.
  const bool owned = !testing_child::under_wine(), stamped = owned;
  if (owned) {
    EXPECT_EQ(found->dwOwningPid, GetCurrentProcessId());
  }
  if (stamped) {
    EXPECT_GE(std::uint64_t(found->liCreateTimestamp), before);
  }

  // The bytes as a Windows caller reads them.
  std::vector<std::uint8_t> bytes(sizeof *found);
  std::memcpy(bytes.data(), found, bytes.size());
  DWORD pid = 0;
  std::int64_t stamp = 0;
  std::memcpy(&pid, bytes.data() + 20, 4);
  std::memcpy(&stamp, bytes.data() + 24, 8);
  if (owned) {
    EXPECT_EQ(pid, GetCurrentProcessId());
  }
  EXPECT_EQ(stamp, found->liCreateTimestamp);
  EXPECT_EQ(bytes[8] << 8 | bytes[9], ntohs(local.sin_port));

  // A later read gives the same time; a process started afterwards is not
  // older than the connection (the same clock tick at most), as an owner
  // whose id was reused would be.
  FileTime created = std::uint64_t(found->liCreateTimestamp);
#ifdef _WIN32
  auto child = testing_child::start_child({u"sleep"});
#else
  auto child = CreateProcessW(u"Z:\\bin\\sleep", u"sleep 5", nullptr, nullptr, false, 0, nullptr,
                              std::nullopt, StartupInfo{});
#endif
  ASSERT_TRUE(child);
  if (stamped) {
    EXPECT_GE(GetProcessTimes(child->hProcess)->creation_time, created);
  }
  (void)TerminateProcess(child->hProcess, 1);
  bool seen_again = false;
  for (const auto& row : read_table()) {
    // The remote port too: an earlier connection from the same local port
    // may still be in TIME_WAIT, with no owner and no time.
    if (row.dwLocalPort == local.sin_port && row.dwLocalAddr == local.sin_addr &&
        row.dwRemotePort == address.sin_port) {
      seen_again = true;
      EXPECT_EQ(std::uint64_t(row.liCreateTimestamp), created);
    }
  }
  EXPECT_TRUE(seen_again);
  EXPECT_TRUE(closesocket(*client));
}

// A non-blocking listener: nothing waiting is WSAEWOULDBLOCK, a waiting
// connection is taken and comes out non-blocking like its listener.
TEST_F(NetTest, AcceptTakesWaitingConnectionsWithoutBlocking) {
  SOCKET server = listener();
  EXPECT_EQ(win32::accept(server).error(), WSAEWOULDBLOCK);
  SOCKET client = connected_to(server);
  // The connect has returned; the listener may queue the connection a
  // moment later.
  auto accepted = win32::accept(server);
  for (int i = 0; i < 1000 && !accepted && accepted.error() == WSAEWOULDBLOCK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    accepted = win32::accept(server);
  }
  ASSERT_TRUE(accepted);
#ifndef _WIN32
  EXPECT_NE(::fcntl(static_cast<int>(*accepted), F_GETFL) & O_NONBLOCK, 0);
#endif
  EXPECT_EQ(win32::accept(server).error(), WSAEWOULDBLOCK);
  for (SOCKET s : std::vector<SOCKET>{*accepted, client, server}) EXPECT_TRUE(closesocket(s));
}

#ifdef _WIN32
// FD_ACCEPT through an event, as the ingress waits for connections: a
// connection that waited before the association signals at once; the
// enumeration reports it, clears it and resets the event; the accept
// re-enables it, so the next connection signals again. The association
// holds the listener and what it accepts non-blocking until it is ended.
TEST_F(NetTest, FdAcceptSignalsItsEventUntilEnumeratedAndAcceptReenablesIt) {
  SOCKET server = listener();
  auto event = WSACreateEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(*event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SOCKET early = connected_to(server);
  ASSERT_TRUE(WSAEventSelect(server, *event, FD_ACCEPT));
  EXPECT_EQ(WaitForSingleObject(*event, 5000), WAIT_OBJECT_0);
  auto events = WSAEnumNetworkEvents(server, *event);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->lNetworkEvents, FD_ACCEPT);
  EXPECT_EQ(events->iErrorCode[FD_ACCEPT_BIT], 0);
  EXPECT_EQ(WaitForSingleObject(*event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WSAEnumNetworkEvents(server, *event)->lNetworkEvents, 0);

  auto first = win32::accept(server);
  ASSERT_TRUE(first);
  EXPECT_EQ(win32::accept(server).error(), WSAEWOULDBLOCK);
  EXPECT_EQ(WaitForSingleObject(*event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SOCKET late = connected_to(server);
  EXPECT_EQ(WaitForSingleObject(*event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WSAEnumNetworkEvents(server, *event)->lNetworkEvents, FD_ACCEPT);
  auto second = win32::accept(server);
  ASSERT_TRUE(second);

  u_long off = 0;
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &off).error(), WSAEINVAL);
  EXPECT_EQ(ioctlsocket(*first, FIONBIO, &off).error(), WSAEINVAL);
  ASSERT_TRUE(WSAEventSelect(*second, Handle(), 0));
  EXPECT_TRUE(ioctlsocket(*second, FIONBIO, &off));
  for (SOCKET s : std::vector<SOCKET>{*first, *second, early, late, server}) {
    EXPECT_TRUE(closesocket(s));
  }
}
#endif

TEST_F(NetTest, TableHooksAndTheSizeProtocol) {
  DWORD size = 0;
  EXPECT_EQ(
      GetExtendedTcpTable(nullptr, nullptr, false, AF_INET, TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0)
          .error(),
      ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      GetExtendedTcpTable(nullptr, &size, false, AF_UNSPEC, TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0)
          .error(),
      ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, false, AF_INET, TCP_TABLE_CLASS(4), 0).error(),
            ERROR_NOT_SUPPORTED);

  // Two rows for one pair of ends: both reach the caller.
  MIB_TCPROW_OWNER_MODULE injected{};
  injected.dwState = MIB_TCP_STATE_ESTAB;
  injected.dwLocalAddr = htonl(0x7F000002);
  injected.dwLocalPort = htons(50000);
  injected.dwRemoteAddr = htonl(0x7F000001);
  injected.dwRemotePort = htons(40000);
  injected.dwOwningPid = 4242;
  injected.liCreateTimestamp = 133000000000000000;
  testing::set_tcp_table_hooks({.extra_rows = {injected, injected}});
  int matches = 0;
  for (const auto& row : read_table()) {
    matches += std::memcmp(&row, &injected, sizeof row) == 0;
  }
  EXPECT_EQ(matches, 2);

  // A table that grows before each of two reads: the third fits.
  testing::set_tcp_table_hooks({.growing_reads = 2});
  ASSERT_EQ(
      GetExtendedTcpTable(nullptr, &size, false, AF_INET, TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0)
          .error(),
      ERROR_INSUFFICIENT_BUFFER);
  for (int read = 0; read < 2; ++read) {
    DWORD before = size;
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    auto result = GetExtendedTcpTable(buffer.data(), &size, false, AF_INET,
                                      TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    EXPECT_EQ(result.error(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(size, before);
  }
  // Then a read fits (given room for the host's own table to grow).
  std::vector<std::uint64_t> buffer;
  EXPECT_TRUE(fill_table(buffer, size));

  // A count of rows beyond the returned size.
  testing::set_tcp_table_hooks({.claimed_rows = 0xFFFFFFFFu});
  ASSERT_TRUE(fill_table(buffer, size));
  EXPECT_FALSE(parse_tcp_table(buffer.data(), size));
  EXPECT_FALSE(parse_tcp_table(buffer.data(), 4));

  // The IPv6 table by the same protocol, its rows of 192 bytes.
  MIB_TCP6ROW_OWNER_MODULE injected6{};
  injected6.dwState = MIB_TCP_STATE_ESTAB;
  injected6.ucLocalAddr[15] = 1;
  injected6.dwLocalPort = htons(50000);
  injected6.ucRemoteAddr[15] = 1;
  injected6.dwRemotePort = htons(40000);
  injected6.dwOwningPid = 4242;
  testing::set_tcp_table_hooks({.without_host_rows = true, .extra_rows6 = {injected6}});
  ASSERT_TRUE(fill_table(buffer, size, AF_INET6));
  EXPECT_EQ(size, kTcpTableHeaderSize + sizeof injected6);
  auto rows6 = parse_tcp6_table(buffer.data(), size);
  ASSERT_TRUE(rows6);
  ASSERT_EQ(rows6->size(), 1u);
  EXPECT_EQ(std::memcmp(&rows6->front(), &injected6, sizeof injected6), 0);
  EXPECT_FALSE(parse_tcp6_table(buffer.data(), size - 1));
}

#ifndef _WIN32
// A dual-mode IPv6 socket's connection to the IPv4 listener is listed in
// one table: the IPv6 one with both ends IPv4-mapped, or the IPv4 one with
// the plain addresses, as the machine says; a connection over ::1 is the
// IPv6 table's.
TEST_F(NetTest, DualModeConnectionsAreListedInOneTable) {
  boost::asio::io_context io;
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor v4(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  ip::tcp::socket dual(io);
  dual.open(ip::tcp::v6());
  dual.set_option(ip::v6_only(false));
  dual.connect(ip::tcp::endpoint(ip::make_address("::ffff:127.0.0.1"), v4.local_endpoint().port()));
  const std::uint16_t dual_port = dual.local_endpoint().port();
  ip::tcp::acceptor v6(io, ip::tcp::endpoint(ip::address_v6::loopback(), 0));
  ip::tcp::socket plain6(io);
  plain6.connect(v6.local_endpoint());
  const std::uint16_t plain6_port = plain6.local_endpoint().port();

  auto in_v4 = [&](std::uint16_t port) {
    int found = 0;
    for (const auto& row : read_table()) {
      found += row.dwLocalPort == htons(port) && row.dwLocalAddr == htonl(0x7F000001) &&
               row.dwRemotePort == htons(v4.local_endpoint().port());
    }
    return found;
  };
  auto in_v6 = [&](std::uint16_t port, const ip::address_v6& local) {
    int found = 0;
    for (const auto& row : read_table6()) {
      found += row.dwLocalPort == htons(port) &&
               std::memcmp(row.ucLocalAddr, local.to_bytes().data(), 16) == 0 &&
               row.dwOwningPid == GetCurrentProcessId();
    }
    return found;
  };
  const ip::address_v6 mapped = ip::make_address_v6("::ffff:127.0.0.1");
  EXPECT_EQ(in_v6(dual_port, mapped), 1);
  EXPECT_EQ(in_v4(dual_port), 0);
  EXPECT_EQ(in_v6(plain6_port, ip::address_v6::loopback()), 1);

  testing::set_mapped_connections(testing::MappedConnections::InIpv4Table);
  EXPECT_EQ(in_v6(dual_port, mapped), 0);
  EXPECT_EQ(in_v4(dual_port), 1);
  EXPECT_EQ(in_v6(plain6_port, ip::address_v6::loopback()), 1);
  testing::set_mapped_connections(testing::MappedConnections::InIpv6Table);
}
#endif

#ifndef _WIN32
// The owner of a row is found in any process of the host, the layer's or
// not: a process the layer did not start, and then another after it.
TEST_F(NetTest, RowsOfProcessesTheLayerDidNotStartHaveTheirOwners) {
  SOCKET server = listener();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::uint16_t port = port_of(server);
  auto client_in_child = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t local = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      socklen_t length = sizeof to;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&to), &length) == 0)
        local = ntohs(to.sin_port);
    }
    (void)!::write(ready[1], &local, sizeof local);
    for (;;) ::pause();
  };
  auto owner_of = [&](std::uint16_t local) -> std::optional<DWORD> {
    for (const auto& row : read_table()) {
      if (row.dwLocalPort == htons(local) && row.dwRemotePort == htons(port))
        return row.dwOwningPid;
    }
    return std::nullopt;
  };
  for (int round = 0; round < 2; ++round) {
    pid_t child = client_in_child();
    ASSERT_GT(child, 0);
    std::uint16_t local = 0;
    ASSERT_EQ(::read(ready[0], &local, sizeof local), ssize_t(sizeof local));
    ASSERT_NE(local, 0);
    EXPECT_EQ(owner_of(local), std::optional<DWORD>(DWORD(child)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(closesocket(server));
}

// Records of sockets gone for ten minutes go with a table read; a recent
// one (a socket made and not yet connected) stays.
TEST_F(NetTest, TableReadsPruneTheRecordsOfGoneSockets) {
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess()));
  std::string directory = standin::machine_root() + "/sockets";
  std::filesystem::create_directories(directory);
  FileTime now = GetProcessTimes(GetCurrentProcess())->creation_time;
  std::ofstream(directory + "/4000000001") << now - 6100000000ull;
  std::ofstream(directory + "/4000000002") << now + 1;
  (void)read_table();
  EXPECT_FALSE(std::filesystem::exists(directory + "/4000000001"));
  EXPECT_TRUE(std::filesystem::exists(directory + "/4000000002"));
}

// The offline account's confinement as the setup records it: the firewall's
// three outbound block rules and the filtering platform's permit of the
// gateway port above a default deny, their user conditions naming `sids`.
void confine(const std::vector<std::u16string>& sids, std::uint16_t gateway_port, bool rules,
             bool filters) {
  std::u16string entries;
  for (const std::u16string& sid : sids) entries += u"(A;;CC;;;" + sid + u")";
  if (rules) {
    ASSERT_TRUE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
      auto policy =
          CoCreateInstance<INetFwPolicy2>(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER);
      auto collection = (*policy)->get_Rules();
      std::u16string authorized = u"O:LSD:" + entries;
      std::u16string below = u"1-" + testing_child::text16(gateway_port - 1);
      std::u16string above = testing_child::text16(gateway_port + 1) + u"-65535";
      struct Spec {
        const char16_t* name;
        LONG protocol;
        std::u16string addresses;
        std::u16string ports;
      } specs[] = {
          {u"q.non-loopback", NET_FW_IP_PROTOCOL_ANY,
           u"0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::,::2-ffff:ffff:ffff:ffff:ffff:"
           u"ffff:ffff:ffff",
           u"*"},
          {u"q.loopback-udp", NET_FW_IP_PROTOCOL_UDP, u"127.0.0.0/8,::/127", u"*"},
          {u"q.loopback-tcp", NET_FW_IP_PROTOCOL_TCP, u"127.0.0.0/8,::/127", below + u"," + above},
      };
      for (const Spec& spec : specs) {
        auto rule = CoCreateInstance<INetFwRule3>(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER);
        ASSERT_TRUE(rule);
        auto put = [](std::u16string_view text) { return SysAllocString(text); };
        BSTR name = put(spec.name), addresses = put(spec.addresses), ports = put(spec.ports),
             users = put(authorized);
        EXPECT_TRUE((*rule)->put_Name(name));
        EXPECT_TRUE((*rule)->put_Direction(NET_FW_RULE_DIR_OUT));
        EXPECT_TRUE((*rule)->put_Action(NET_FW_ACTION_BLOCK));
        EXPECT_TRUE((*rule)->put_Enabled(VARIANT_TRUE));
        EXPECT_TRUE((*rule)->put_Profiles(NET_FW_PROFILE2_ALL));
        EXPECT_TRUE((*rule)->put_Protocol(spec.protocol));
        EXPECT_TRUE((*rule)->put_RemoteAddresses(addresses));
        if (spec.protocol != NET_FW_IP_PROTOCOL_ANY) {
          EXPECT_TRUE((*rule)->put_RemotePorts(ports));
        }
        EXPECT_TRUE((*rule)->put_LocalUserAuthorizedList(users));
        EXPECT_TRUE((*collection)->Add(rule->get()));
        for (BSTR text : {name, addresses, ports, users}) SysFreeString(text);
      }
    }
    CoUninitialize();
  }
  if (filters) {
    auto engine = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr);
    ASSERT_TRUE(engine);
    auto descriptor = ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:" + entries, 1);
    ASSERT_TRUE(descriptor);
    std::vector<BYTE> bytes(descriptor->begin(), descriptor->end());
    FWP_BYTE_BLOB blob{UINT32(bytes.size()), bytes.data()};
    std::u16string name = u"quillmere";
    auto add = [&](UINT8 weight, UINT32 action, bool gateway) {
      std::vector<FWPM_FILTER_CONDITION0> conditions = testing::user_conditions(
          &blob, gateway ? std::optional<UINT16>(gateway_port) : std::nullopt);
      FWPM_FILTER0 filter{};
      filter.displayData.name = name.data();
      filter.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
      filter.weight.type = FWP_UINT8;
      filter.weight.uint8 = weight;
      filter.numFilterConditions = UINT32(conditions.size());
      filter.filterCondition = conditions.data();
      filter.action.type = action;
      EXPECT_TRUE(FwpmFilterAdd0(*engine, &filter, {}, nullptr));
    };
    add(1, FWP_ACTION_BLOCK, false);  // the default deny, added first
    add(2, FWP_ACTION_PERMIT, true);
    (void)FwpmEngineClose0(*engine);
  }
}

std::u16string own_sid() { return *ConvertSidToStringSidW(standin::current_user_sid()); }

TEST_F(NetTest, ConfinedAccountsConnectOnlyToTheGatewayPort) {
  SOCKET gateway = listener();
  SOCKET other = listener();
  struct Case {
    const char* name;
    bool own_account, rules, filters;
  } cases[] = {
      {"firewall rules", true, true, false},
      {"filters", true, false, true},
      {"both", true, true, true},
      {"another account's confinement", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::TestMachine machine;  // fresh stores for each case
    WSADATA data{};
    ASSERT_TRUE(WSAStartup(0x0202, &data));
    confine({c.own_account ? own_sid() : u"S-1-5-21-1-2-3-1005"}, port_of(gateway), c.rules,
            c.filters);
    auto attempt = [](SOCKADDR_IN address) -> DWORD {
      auto s = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (!s) return s.error();
      auto connected = connect(*s, &address, sizeof address);
      (void)closesocket(*s);
      return connected ? 0 : connected.error();
    };
    EXPECT_EQ(attempt(loopback_address(port_of(gateway))), 0u);
    DWORD refused = c.own_account ? WSAEACCES : 0;
    EXPECT_EQ(attempt(loopback_address(port_of(other))), refused);
    if (c.own_account) {
      EXPECT_EQ(attempt(loopback_address(80, 0x0A010203)), WSAEACCES);
      EXPECT_EQ(WSAGetLastError(), 10013u);
    }
  }
  EXPECT_TRUE(closesocket(gateway));
  EXPECT_TRUE(closesocket(other));
}

#endif  // _WIN32

// The gateway's attribution, end to end: a child under a restricted token
// connects to a loopback listener; the table's row of its end names it and
// a time no earlier than its start, and its token's restricting SIDs are
// read through the process the row names.
TEST_F(NetTest, AConnectionOfARestrictedChildLeadsToItsRowAndRestrictingSids) {
  if (testing_child::under_wine()) {
    GTEST_SKIP() << "Wine's TCP table names no owning process, and Wine's restricted token "
                    "keeps no restricting SIDs";
  }
  standin::TestMachine machine;
  SOCKET server = listener();
  const std::string capability = "S-1-15-3-1024-7-8-9";
  testing_child::TokenTexts mine = testing_child::token_texts(GetCurrentProcess());
  ASSERT_EQ(mine.logon.size(), 1u);
  auto token = testing_child::restricted_token({capability, mine.logon[0]});
  ASSERT_TRUE(token) << token.error();
  std::string report = machine.root() + "/port";
  auto child = CreateProcessAsUserW(
      *token, module_file_name().value(),
      testing_child::child_command_line({u"connect-and-hold", testing_child::text16(report),
                                         testing_child::text16(port_of(server))}),
      nullptr, nullptr, false, CREATE_NO_WINDOW, nullptr, std::nullopt, StartupInfo{});
  ASSERT_TRUE(child) << child.error();
  testing_child::EndsWithTheTest ends(child->hProcess);
  std::string port = testing_child::await_text(report);
  ASSERT_FALSE(port.empty());

  std::optional<MIB_TCPROW_OWNER_MODULE> found;
  for (const auto& row : read_table()) {
    if (row.dwLocalPort == htons(std::uint16_t(std::stoul(port))) &&
        row.dwRemotePort == htons(port_of(server)) && row.dwRemoteAddr == htonl(0x7F000001)) {
      EXPECT_FALSE(found) << "one row per end";
      found = row;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dwOwningPid, child->dwProcessId);
  auto owner = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, found->dwOwningPid);
  ASSERT_TRUE(owner);
  auto times = GetProcessTimes(*owner);
  ASSERT_TRUE(times);
  EXPECT_LE(times->creation_time, FileTime(found->liCreateTimestamp));
  testing_child::TokenTexts seen = testing_child::token_texts(*owner);
  EXPECT_EQ(seen.restricting, (std::vector<std::string>{capability, mine.logon[0]}));
  EXPECT_TRUE(closesocket(server));
}

#ifndef _WIN32
// A child logged on as a confined account: the gateway port only, in the
// child's connects; its creator, of another account, is not confined.
TEST_F(NetTest, AChildOfAConfinedAccountConnectsOnlyToTheGatewayPort) {
  standin::TestMachine machine;
  testing::set_secondary_logon_desktop_access(true);
  SOCKET gateway = listener();
  SOCKET other = listener();
  const std::u16string user = u"QlmOff_0123456789ab", password = u"Q#k7pass";
  ASSERT_TRUE(testing_child::add_user(user, password));
  auto sid = standin::check_local_logon(user, password);
  ASSERT_TRUE(sid);
  confine({*ConvertSidToStringSidW(*sid)}, port_of(gateway), true, true);
  std::string report = machine.root() + "/codes";
  auto child = CreateProcessWithLogonW(
      user, u".", password, 0, module_file_name().value(),
      testing_child::child_command_line({u"connects", testing_child::text16(report),
                                         testing_child::text16(port_of(gateway)),
                                         testing_child::text16(port_of(other))}),
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, std::nullopt, StartupInfo{});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
  EXPECT_EQ(GetExitCodeProcess(child->hProcess).value_or(99), 0u);
  EXPECT_EQ(testing_child::await_text(report), "0 10013 10013");
  auto s = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(s);
  SOCKADDR_IN address = loopback_address(port_of(other));
  EXPECT_TRUE(connect(*s, &address, sizeof address));
  EXPECT_TRUE(closesocket(*s));
  EXPECT_TRUE(closesocket(gateway));
  EXPECT_TRUE(closesocket(other));
}

// A user condition is an access check of the connecting token, both passes
// of a restricted one: a write-restricted child whose restricting SIDs hold
// neither its user nor Everyone, as a strict launch's, escapes a rule or
// filter that names only its user, unless the check asks its right as no
// write; naming a SID the child restricts on too confines it either way,
// and a child of an account the condition does not name stays free.
TEST_F(NetTest, AUserConditionIsAnAccessCheckOfBothPassesOfTheToken) {
  const std::string capability = "S-1-5-21-11-22-33-44-1";
  enum Named { User, UserAndCapability, OtherAndCapability };
  struct Case {
    const char* name;
    Named named;
    bool strict;  // restricting on the capability and the logon SID alone
    bool confined_as_write, confined_as_read;
  } cases[] = {
      {"the user alone, strict", User, true, false, true},
      {"the user alone, open", User, false, true, true},
      {"the user and a restricting SID, strict", UserAndCapability, true, true, true},
      {"the user and a restricting SID, open", UserAndCapability, false, true, true},
      {"another account and a restricting SID", OtherAndCapability, true, false, false},
  };
  for (const Case& c : cases) {
    for (bool rules : {true, false}) {
      // Fresh stores for each case, and fresh listeners, whose backlogs the
      // children's connects fill.
      standin::TestMachine machine;
      SOCKET gateway = listener();
      SOCKET other = listener();
      const testing_child::TokenTexts mine = testing_child::token_texts(GetCurrentProcess());
      ASSERT_EQ(mine.logon.size(), 1u);
      const std::u16string user = testing_child::text16(mine.user);
      std::vector<std::u16string> named = {c.named == OtherAndCapability ? u"S-1-5-21-1-2-3-1005"
                                                                         : user};
      if (c.named != User) named.push_back(testing_child::text16(capability));
      confine(named, port_of(gateway), rules, !rules);
      std::vector<std::string> restricting = {capability, mine.logon[0]};
      if (!c.strict) restricting = {capability, mine.user, mine.logon[0], "S-1-1-0"};
      for (auto right : {testing::UserConditionRight::Write, testing::UserConditionRight::Read}) {
        SCOPED_TRACE(std::string(c.name) + (rules ? ", rules" : ", filters") +
                     (right == testing::UserConditionRight::Read ? ", as a read" : ", as a write"));
        testing::set_user_condition_right(right);
        auto token = testing_child::restricted_token(restricting);
        ASSERT_TRUE(token) << token.error();
        std::string report = machine.root() + "/codes-" + std::to_string(int(right));
        auto child = CreateProcessAsUserW(
            *token, module_file_name().value(),
            testing_child::child_command_line({u"connects-loopback", testing_child::text16(report),
                                               testing_child::text16(port_of(gateway)),
                                               testing_child::text16(port_of(other))}),
            nullptr, nullptr, false, CREATE_NO_WINDOW, nullptr, std::nullopt, StartupInfo{});
        ASSERT_TRUE(child) << child.error();
        ASSERT_EQ(WaitForSingleObject(child->hProcess, 10000).value_or(99), WAIT_OBJECT_0);
        const bool confined =
            right == testing::UserConditionRight::Read ? c.confined_as_read : c.confined_as_write;
        EXPECT_EQ(testing_child::await_text(report), confined ? "0 10013" : "0 0");
      }
      testing::set_user_condition_right(std::nullopt);
      EXPECT_TRUE(closesocket(gateway));
      EXPECT_TRUE(closesocket(other));
    }
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace quillmere::win32
