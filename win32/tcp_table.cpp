#include "win32/tcp_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>

namespace quillmere::win32 {
namespace {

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

AddedTcpRows<MIB_TCPROW_OWNER_MODULE> added_rows(const void* table, const DWORD* size,
                                                 std::size_t host_count,
                                                 const MIB_TCPROW_OWNER_MODULE*) {
  return added_tcp_rows(table, size, host_count);
}
AddedTcpRows<MIB_TCP6ROW_OWNER_MODULE> added_rows(const void*, const DWORD*, std::size_t,
                                                  const MIB_TCP6ROW_OWNER_MODULE*) {
  return added_tcp6_rows();
}

template <class Row>
Win32Result<void> fill_table(void* table, DWORD* size, bool order, std::size_t host_count,
                             FunctionRef<std::vector<Row>()> host_rows) {
  AddedTcpRows<Row> added = added_rows(table, size, host_count, static_cast<const Row*>(nullptr));
  const bool with_host_rows = !added.without_host_rows;
  if (!with_host_rows) host_count = 0;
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

}  // namespace quillmere::win32
