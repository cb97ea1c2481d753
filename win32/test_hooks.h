// Where the layer's calls meet the tests' changes to what they hand out
// (the testing:: functions of environment.h, memory.h, token.h and
// firewall.h; the TCP table's are in tcp_table.h), for either implementation. Only the live side of
// the seam (cmake/quillmere.cmake) holds any: in a shipped program each answers "nothing armed".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win32/memory.h"
#include "win32/token.h"

namespace quillmere::win32::detail {

// The entries testing::set_environment_strings set, if any.
std::optional<std::vector<std::u16string>> environment_snapshot();

// The damage armed for the next local string or NetAPI buffer, taken.
std::optional<testing::LocalStringFault> take_local_string_fault();
std::optional<testing::NetBufferFault> take_net_buffer_fault();

// Applies the damage armed for the next token buffer, if any, to the record
// GetTokenInformation filled (`record`, its length as the call reports it),
// as a broken system would hand it out: the class's layout says where its
// count, its first SID pointer and its last SID are.
void damage_token_buffer(TOKEN_INFORMATION_CLASS information_class, std::span<BYTE> record);
// Whether the next logon was asked for a second logon SID, taken.
bool take_second_logon_sid();

// Whether this INetFwRule::QueryInterface answers without an object, as
// testing::answer_rule_queries_without_object asked; spends one.
bool take_rule_query_without_object();

}  // namespace quillmere::win32::detail
