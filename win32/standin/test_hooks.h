// Where the stand-in's calls meet what the tests set in this process (the
// testing:: functions of win32/net.h, security_records.h and
// security_store.h). Only the live side of the seam (cmake/quillmere.cmake)
// holds any: in a shipped program each answers with the machine's default.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "win32/file.h"
#include "win32/firewall.h"
#include "win32/net.h"
#include "win32/security.h"

namespace quillmere::win32::standin::hooks {

// The version WSAStartup offers at most (0x0202 unless set).
WORD winsock_version();
// Which table lists a dual-mode socket's IPv4 connections (the IPv6 table
// unless set).
win32::testing::MappedConnections mapped_connections();
// Whether every volume is taken to keep no user extended attributes.
bool security_store_fallback_forced();
// Runs the pause set for a descriptor set between its read and its write.
void pause_security_set_after_read();

}  // namespace quillmere::win32::standin::hooks

namespace quillmere::win32::standin {

// What the tests' testing:: functions of the same names make happen on the
// machine, as another program or the machine's policy would (account.h,
// firewall.h, filtering.h, registry.h, file_security.h): each defined
// beside the store it changes, called by the seam alone.
void lock_out_user(std::u16string_view user);
void set_firewall_policy(NET_FW_MODIFY_STATE modify_state, LONG current_profile_types);
void set_firewall_windows_spelling(bool on);
void restart_filtering_engine();
// Takes the machine's filtering transaction lock, waiting for a transaction
// in progress: its descriptor, which holds it until closed; -1 if not taken.
int hold_filtering_transaction();
void plant_registry_value(std::u16string_view key_path, std::u16string_view value_name, DWORD type,
                          std::span<const BYTE> data);
Win32Result<void> change_file_security(std::u16string_view path, SecurityView descriptor);
Win32Result<void> change_kernel_object_security(const Handle& object, SecurityView descriptor);

}  // namespace quillmere::win32::standin
