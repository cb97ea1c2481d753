#include "win32/tcp_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include "win32/fork_safe_mutex.h"

namespace quillmere::win32 {
namespace {

ForkSafeMutex g_hooks_mutex;
testing::TcpTableHooks g_hooks;  // guarded by g_hooks_mutex
std::uint32_t g_grown_rows = 0;  // guarded by g_hooks_mutex

Win32Result<void> failed(DWORD code) {
  SetLastError(code);
  return Err(code);
}

}  // namespace

SOCKADDR_IN loopback_address(std::uint16_t port, std::uint32_t address) {
  SOCKADDR_IN out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr = htonl(address);
  return out;
}

namespace detail {

namespace {

// The keys a table is ordered by: local then remote address and port.
auto order_key(const MIB_TCPROW_OWNER_MODULE& row) {
  return std::tuple(ntohl(row.dwLocalAddr), ntohs(std::uint16_t(row.dwLocalPort)),
                    ntohl(row.dwRemoteAddr), ntohs(std::uint16_t(row.dwRemotePort)));
}
auto order_key(const MIB_TCP6ROW_OWNER_MODULE& row) {
  return std::tuple(std::to_array(row.ucLocalAddr), ntohs(std::uint16_t(row.dwLocalPort)),
                    std::to_array(row.ucRemoteAddr), ntohs(std::uint16_t(row.dwRemotePort)));
}

// The rows the hooks add to one read (the growing and claimed hooks are the
// IPv4 table's alone), and the count it writes.
struct Added {
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  std::optional<DWORD> claimed;
};
Added added_rows(const void* table, const DWORD* size, std::size_t host_count,
                 const MIB_TCPROW_OWNER_MODULE*) {
  Added added;
  added.rows = g_hooks.extra_rows;
  // Rows of connections that came and went meanwhile.
  MIB_TCPROW_OWNER_MODULE filler{};
  filler.dwState = MIB_TCP_STATE_CLOSED;
  if (table && g_hooks.growing_reads > 0) {
    --g_hooks.growing_reads;
    // Past what this read offers, whatever the host's own table did since
    // the size query.
    std::size_t offered =
        *size < kTcpTableHeaderSize ? 0 : (*size - kTcpTableHeaderSize) / sizeof filler;
    std::size_t have = host_count + added.rows.size() + g_grown_rows;
    g_grown_rows += static_cast<std::uint32_t>((have > offered ? 0 : offered - have) + 1);
  }
  added.rows.insert(added.rows.end(), g_grown_rows, filler);
  added.claimed = g_hooks.claimed_rows;
  return added;
}
struct Added6 {
  std::vector<MIB_TCP6ROW_OWNER_MODULE> rows;
  std::optional<DWORD> claimed;
};
Added6 added_rows(const void*, const DWORD*, std::size_t, const MIB_TCP6ROW_OWNER_MODULE*) {
  return Added6{g_hooks.extra_rows6, std::nullopt};
}

template <class Row>
Win32Result<void> fill_table(void* table, DWORD* size, bool order, std::size_t host_count,
                             FunctionRef<std::vector<Row>()> host_rows) {
  bool with_host_rows = true;
  decltype(added_rows(nullptr, nullptr, 0, static_cast<const Row*>(nullptr))) added;
  {
    std::lock_guard guard(g_hooks_mutex);
    if (g_hooks.without_host_rows) {
      with_host_rows = false;
      host_count = 0;
    }
    added = added_rows(table, size, host_count, static_cast<const Row*>(nullptr));
  }
  std::size_t count = host_count + added.rows.size();
  std::size_t needed = kTcpTableHeaderSize + count * sizeof(Row);
  if (needed > 0xFFFFFFFFu) return failed(ERROR_NOT_ENOUGH_MEMORY);
  if (!table || *size < needed) {
    *size = DWORD(needed);
    return failed(ERROR_INSUFFICIENT_BUFFER);
  }
  std::vector<Row> rows;
  if (with_host_rows) rows = host_rows();
  rows.insert(rows.end(), added.rows.begin(), added.rows.end());
  if (order) {
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return order_key(a) < order_key(b); });
  }
  auto* bytes = static_cast<std::uint8_t*>(table);
  DWORD written = added.claimed.value_or(DWORD(rows.size()));
  std::memset(bytes, 0, kTcpTableHeaderSize);
  std::memcpy(bytes, &written, sizeof written);
  if (!rows.empty())
    std::memcpy(bytes + kTcpTableHeaderSize, rows.data(), rows.size() * sizeof(Row));
  *size = DWORD(needed);
  return {};
}

template <class Row>
std::optional<std::vector<Row>> parse_table(const void* table, DWORD size) {
  if (!table || size < kTcpTableHeaderSize) return std::nullopt;
  DWORD count = 0;
  std::memcpy(&count, table, sizeof count);
  if (std::uint64_t(count) * sizeof(Row) > size - kTcpTableHeaderSize) return std::nullopt;
  std::vector<Row> rows(count);
  if (count != 0) {
    std::memcpy(rows.data(), static_cast<const std::uint8_t*>(table) + kTcpTableHeaderSize,
                count * sizeof(Row));
  }
  return rows;
}

}  // namespace

Win32Result<void> fill_tcp_table(void* table, DWORD* size, bool order, std::size_t host_count,
                                 FunctionRef<std::vector<MIB_TCPROW_OWNER_MODULE>()> host_rows) {
  return fill_table<MIB_TCPROW_OWNER_MODULE>(table, size, order, host_count, host_rows);
}

Win32Result<void> fill_tcp6_table(void* table, DWORD* size, bool order, std::size_t host_count,
                                  FunctionRef<std::vector<MIB_TCP6ROW_OWNER_MODULE>()> host_rows) {
  return fill_table<MIB_TCP6ROW_OWNER_MODULE>(table, size, order, host_count, host_rows);
}

}  // namespace detail

std::optional<std::vector<MIB_TCPROW_OWNER_MODULE>> parse_tcp_table(const void* table, DWORD size) {
  return detail::parse_table<MIB_TCPROW_OWNER_MODULE>(table, size);
}

std::optional<std::vector<MIB_TCP6ROW_OWNER_MODULE>> parse_tcp6_table(const void* table,
                                                                      DWORD size) {
  return detail::parse_table<MIB_TCP6ROW_OWNER_MODULE>(table, size);
}

namespace testing {

void set_tcp_table_hooks(TcpTableHooks hooks) {
  std::lock_guard guard(g_hooks_mutex);
  g_hooks = std::move(hooks);
  g_grown_rows = 0;
}

}  // namespace testing
}  // namespace quillmere::win32
