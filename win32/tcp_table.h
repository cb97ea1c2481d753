// The TCP table as GetExtendedTcpTable writes it, over the rows each
// implementation finds, with the changes tests ask for
// (testing::set_tcp_table_hooks).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/function_ref.h"
#include "win32/net.h"

namespace quillmere::win32::detail {

// Writes the table of the `host_count` rows that `host_rows` gives (asked
// only when the buffer is large enough, so that a size query without a
// buffer may count an estimate), and the rows the hooks add, by the size
// protocol: ERROR_INSUFFICIENT_BUFFER with the size needed in *size
// when `table` is null or smaller; ordered by local then remote address and
// port when `order`.
Win32Result<void> fill_tcp_table(void* table, DWORD* size, bool order, std::size_t host_count,
                                 FunctionRef<std::vector<MIB_TCPROW_OWNER_MODULE>()> host_rows);
// The same for the IPv6 table; of the hooks only its extra rows and the
// host's rows left out apply.
Win32Result<void> fill_tcp6_table(void* table, DWORD* size, bool order, std::size_t host_count,
                                  FunctionRef<std::vector<MIB_TCP6ROW_OWNER_MODULE>()> host_rows);

// The rows the tests' hooks (testing::set_tcp_table_hooks) add to one read,
// the count it writes instead of theirs, and whether the host's own rows are
// left out; none in a shipped program (win32/test_hooks.cpp).
template <class Row>
struct AddedTcpRows {
  std::vector<Row> rows;
  std::optional<DWORD> claimed;
  bool without_host_rows = false;
};
// For a read into `table` (null: a size query) of `*size` bytes over
// `host_count` rows of the host: a growing read spends one of its count.
AddedTcpRows<MIB_TCPROW_OWNER_MODULE> added_tcp_rows(const void* table, const DWORD* size,
                                                     std::size_t host_count);
AddedTcpRows<MIB_TCP6ROW_OWNER_MODULE> added_tcp6_rows();

}  // namespace quillmere::win32::detail
