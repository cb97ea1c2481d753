// What the recorded firewall rules and filtering-platform filters make of a
// TCP connect of the current process, so that the layer's connect refuses
// what they confine the process's account to refuse.
#pragma once

#include <cstdint>

namespace quillmere::win32::standin {

// `address` and `port` in host order. True when an enabled outbound block
// rule of an active profile applies to the current token (its user
// authorization list grants it the execute right, or it has none) and
// covers the destination.
bool firewall_blocks_connect(std::uint32_t address, std::uint16_t port);
// True when, in some sublayer, the weightiest filter of the IPv4 connect
// layer whose conditions hold (the user condition: its descriptor grants
// the token the match right) blocks.
bool filters_block_connect(std::uint32_t address, std::uint16_t port);

}  // namespace quillmere::win32::standin
