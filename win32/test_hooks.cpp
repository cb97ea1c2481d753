// A test seam: in a shipped program the calls hand out what they found.
#include "win32/test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "win32/environment.h"
#include "win32/firewall.h"
#include "win32/fork_safe_mutex.h"
#include "win32/tcp_table.h"

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace {

ForkSafeMutex g_mutex;
std::optional<std::vector<std::u16string>> g_environment_snapshot;  // guarded by g_mutex
std::optional<testing::LocalStringFault> g_local_string_fault;      // guarded by g_mutex
std::optional<testing::NetBufferFault> g_net_buffer_fault;          // guarded by g_mutex
testing::TcpTableHooks g_tcp_hooks;                                 // guarded by g_mutex
std::uint32_t g_grown_rows = 0;                                     // guarded by g_mutex
std::atomic<testing::TokenBufferDamage> g_token_damage{testing::TokenBufferDamage::None};
std::atomic<bool> g_second_logon_sid{false};
std::atomic<int> g_rule_queries_without_object{0};

void write_pointer(BYTE* field, const void* value) { std::memcpy(field, &value, sizeof value); }
const BYTE* read_pointer(const BYTE* field) {
  const BYTE* value = nullptr;
  std::memcpy(&value, field, sizeof value);
  return value;
}

}  // namespace

namespace detail {

std::optional<std::vector<std::u16string>> environment_snapshot() {
  std::lock_guard lock(g_mutex);
  return g_environment_snapshot;
}

std::optional<testing::LocalStringFault> take_local_string_fault() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_local_string_fault, std::nullopt);
}

std::optional<testing::NetBufferFault> take_net_buffer_fault() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_net_buffer_fault, std::nullopt);
}

void damage_token_buffer(TOKEN_INFORMATION_CLASS information_class, std::span<BYTE> record) {
  using testing::TokenBufferDamage;
  const TokenBufferDamage kind = g_token_damage.exchange(TokenBufferDamage::None);
  const bool groups = information_class == TokenGroups || information_class == TokenRestrictedSids;
  const bool single_sid = information_class == TokenUser || information_class == TokenOwner ||
                          information_class == TokenPrimaryGroup;
  // The SID pointer fields of the record, by their offsets.
  std::vector<std::size_t> sid_fields;
  if (single_sid && record.size() >= sizeof(void*)) sid_fields.push_back(0);
  if (groups && record.size() >= 8) {
    DWORD count = 0;
    std::memcpy(&count, record.data(), sizeof count);
    for (DWORD i = 0; i < count && 8 + 16 * (i + 1) <= record.size(); ++i)
      sid_fields.push_back(8 + 16 * i);
  }
  switch (kind) {
    case TokenBufferDamage::None:
      return;
    case TokenBufferDamage::CountTooLarge:
      if (groups || information_class == TokenPrivileges) {
        const std::size_t header = groups ? 8 : 4;
        const std::size_t entry = groups ? 16 : 12;
        if (record.size() < header) return;
        DWORD count = static_cast<DWORD>((record.size() - header) / entry + 1);
        std::memcpy(record.data(), &count, sizeof count);
      }
      return;
    case TokenBufferDamage::SidOutside:
      if (!sid_fields.empty())
        write_pointer(record.data() + sid_fields.front(), record.data() + record.size());
      return;
    case TokenBufferDamage::SubAuthorityPastEnd: {
      const BYTE* last = nullptr;
      for (std::size_t field : sid_fields)
        last = std::max(last, read_pointer(record.data() + field));
      if (last >= record.data() && last + 2 <= record.data() + record.size())
        record[static_cast<std::size_t>(last - record.data()) + 1] = SID_MAX_SUB_AUTHORITIES;
      return;
    }
  }
}

bool take_second_logon_sid() { return g_second_logon_sid.exchange(false); }

bool take_rule_query_without_object() {
  for (int left = g_rule_queries_without_object.load(); left > 0;) {
    if (g_rule_queries_without_object.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

AddedTcpRows<MIB_TCPROW_OWNER_MODULE> added_tcp_rows(const void* table, const DWORD* size,
                                                     std::size_t host_count) {
  std::lock_guard lock(g_mutex);
  AddedTcpRows<MIB_TCPROW_OWNER_MODULE> added{g_tcp_hooks.extra_rows, g_tcp_hooks.claimed_rows,
                                              g_tcp_hooks.without_host_rows};
  if (added.without_host_rows) host_count = 0;
  // Rows of connections that came and went meanwhile.
  MIB_TCPROW_OWNER_MODULE filler{};
  filler.dwState = MIB_TCP_STATE_CLOSED;
  if (table && g_tcp_hooks.growing_reads > 0) {
    --g_tcp_hooks.growing_reads;
    // Past what this read offers, whatever the host's own table did since
    // the size query.
    std::size_t offered =
        *size < kTcpTableHeaderSize ? 0 : (*size - kTcpTableHeaderSize) / sizeof filler;
    std::size_t have = host_count + added.rows.size() + g_grown_rows;
    g_grown_rows += static_cast<std::uint32_t>((have > offered ? 0 : offered - have) + 1);
  }
  added.rows.insert(added.rows.end(), g_grown_rows, filler);
  return added;
}

AddedTcpRows<MIB_TCP6ROW_OWNER_MODULE> added_tcp6_rows() {
  std::lock_guard lock(g_mutex);
  return {g_tcp_hooks.extra_rows6, std::nullopt, g_tcp_hooks.without_host_rows};
}

}  // namespace detail

namespace testing {

void set_environment_strings(std::optional<std::vector<std::u16string>> entries) {
  std::lock_guard lock(g_mutex);
  g_environment_snapshot = std::move(entries);
}

void corrupt_next_local_string(LocalStringFault fault) {
  std::lock_guard lock(g_mutex);
  g_local_string_fault = fault;
}

void corrupt_next_net_buffer(NetBufferFault fault) {
  std::lock_guard lock(g_mutex);
  g_net_buffer_fault = fault;
}

void damage_next_token_buffer(TokenBufferDamage damage) { g_token_damage = damage; }

// Windows itself never gives a logon two: the implementation over the
// system never takes it.
void add_second_logon_sid_to_next_logon() { g_second_logon_sid = true; }

void answer_rule_queries_without_object(int count) { g_rule_queries_without_object = count; }

void set_tcp_table_hooks(TcpTableHooks hooks) {
  std::lock_guard lock(g_mutex);
  g_tcp_hooks = std::move(hooks);
  g_grown_rows = 0;
}

}  // namespace testing
#else
namespace detail {
std::optional<std::vector<std::u16string>> environment_snapshot() { return std::nullopt; }
std::optional<testing::LocalStringFault> take_local_string_fault() { return std::nullopt; }
std::optional<testing::NetBufferFault> take_net_buffer_fault() { return std::nullopt; }
void damage_token_buffer(TOKEN_INFORMATION_CLASS, std::span<BYTE>) {}
bool take_second_logon_sid() { return false; }
bool take_rule_query_without_object() { return false; }
AddedTcpRows<MIB_TCPROW_OWNER_MODULE> added_tcp_rows(const void*, const DWORD*, std::size_t) {
  return {};
}
AddedTcpRows<MIB_TCP6ROW_OWNER_MODULE> added_tcp6_rows() { return {}; }
}  // namespace detail
#endif
}  // namespace quillmere::win32
