// What the recorded firewall rules and filtering-platform filters make of a
// TCP connect of the current process, so that the layer's connect refuses
// what they confine the process's account to refuse.
#pragma once

#include <cstdint>

#include "win32/security.h"

namespace quillmere::win32::standin {

// Whether the current token meets a user condition: a filter's
// FWPM_CONDITION_ALE_USER_ID or a firewall rule's authorized users, both
// the access check of the token against the condition's descriptor
// (filtering.cpp says how, and what the machine setting
// "<machine root>/user-condition-right" decides).
bool token_meets_user_condition(SecurityView descriptor);

// `address` and `port` in host order. True when an enabled outbound block
// rule of an active profile applies to the current token (it meets the
// rule's user authorization list, or the rule has none) and covers the
// destination.
bool firewall_blocks_connect(std::uint32_t address, std::uint16_t port);
// True when, in some sublayer, the weightiest filter of the IPv4 connect
// layer whose conditions hold (the user condition as above) blocks.
bool filters_block_connect(std::uint32_t address, std::uint16_t port);

}  // namespace quillmere::win32::standin
