#include "win32/tcp_table.h"

#include <algorithm>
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

Win32Result<void> fill_tcp_table(void* table, DWORD* size, bool order, std::size_t host_count,
                                 FunctionRef<std::vector<MIB_TCPROW_OWNER_MODULE>()> host_rows) {
  std::vector<MIB_TCPROW_OWNER_MODULE> added;
  std::optional<DWORD> claimed;
  bool with_host_rows = true;
  {
    std::lock_guard guard(g_hooks_mutex);
    if (g_hooks.without_host_rows) {
      with_host_rows = false;
      host_count = 0;
    }
    added = g_hooks.extra_rows;
    // Rows of connections that came and went meanwhile.
    MIB_TCPROW_OWNER_MODULE filler{};
    filler.dwState = MIB_TCP_STATE_CLOSED;
    if (table && g_hooks.growing_reads > 0) {
      --g_hooks.growing_reads;
      // Past what this read offers, whatever the host's own table did since
      // the size query.
      std::size_t offered =
          *size < kTcpTableHeaderSize ? 0 : (*size - kTcpTableHeaderSize) / sizeof filler;
      std::size_t have = host_count + added.size() + g_grown_rows;
      g_grown_rows +=
          static_cast<std::uint32_t>((have > offered ? 0 : offered - have) + 1);
    }
    added.insert(added.end(), g_grown_rows, filler);
    claimed = g_hooks.claimed_rows;
  }
  std::size_t count = host_count + added.size();
  std::size_t needed = kTcpTableHeaderSize + count * sizeof(MIB_TCPROW_OWNER_MODULE);
  if (needed > 0xFFFFFFFFu) return failed(ERROR_NOT_ENOUGH_MEMORY);
  if (!table || *size < needed) {
    *size = DWORD(needed);
    return failed(ERROR_INSUFFICIENT_BUFFER);
  }
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  if (with_host_rows) rows = host_rows();
  rows.insert(rows.end(), added.begin(), added.end());
  if (order) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      auto key = [](const MIB_TCPROW_OWNER_MODULE& row) {
        return std::tuple(ntohl(row.dwLocalAddr), ntohs(std::uint16_t(row.dwLocalPort)),
                          ntohl(row.dwRemoteAddr), ntohs(std::uint16_t(row.dwRemotePort)));
      };
      return key(a) < key(b);
    });
  }
  auto* bytes = static_cast<std::uint8_t*>(table);
  DWORD written = claimed.value_or(DWORD(rows.size()));
  std::memset(bytes, 0, kTcpTableHeaderSize);
  std::memcpy(bytes, &written, sizeof written);
  if (!rows.empty()) {
    std::memcpy(bytes + kTcpTableHeaderSize, rows.data(),
                rows.size() * sizeof(MIB_TCPROW_OWNER_MODULE));
  }
  *size = DWORD(needed);
  return {};
}


}  // namespace detail

std::optional<std::vector<MIB_TCPROW_OWNER_MODULE>> parse_tcp_table(const void* table, DWORD size) {
  if (!table || size < kTcpTableHeaderSize) return std::nullopt;
  DWORD count = 0;
  std::memcpy(&count, table, sizeof count);
  if (std::uint64_t(count) * sizeof(MIB_TCPROW_OWNER_MODULE) > size - kTcpTableHeaderSize) {
    return std::nullopt;
  }
  std::vector<MIB_TCPROW_OWNER_MODULE> rows(count);
  if (count != 0) {
    std::memcpy(rows.data(), static_cast<const std::uint8_t*>(table) + kTcpTableHeaderSize,
                count * sizeof(MIB_TCPROW_OWNER_MODULE));
  }
  return rows;
}

namespace testing {

void set_tcp_table_hooks(TcpTableHooks hooks) {
  std::lock_guard guard(g_hooks_mutex);
  g_hooks = std::move(hooks);
  g_grown_rows = 0;
}

}  // namespace testing
}  // namespace quillmere::win32
