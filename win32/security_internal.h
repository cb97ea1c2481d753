// Helpers shared by the security data sources: little-endian field access
// and the SDDL SID alias table.
#pragma once

#include <cstring>
#include <optional>
#include <string_view>

#include "win32/security.h"

namespace quillmere::win32::security_detail {

inline WORD read16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD read32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
inline void write16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void write32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Leaves a failed call's code as the thread's last error, as Windows does.
template <class T>
Win32Result<T> noted_error(Win32Result<T> result) {
  if (!result) SetLastError(result.error());
  return result;
}

// Parses the standard text form only (no aliases); nothing when malformed.
std::optional<SecurityBuffer> parse_sid_text(std::u16string_view text);
// The SID of a two-letter SDDL alias ("SY", "BA", ...).
std::optional<SecurityBuffer> sid_of_alias(std::u16string_view alias);
// The alias Windows writes for a SID, if it has one.
std::optional<std::u16string_view> alias_of_sid(SecurityView sid);

// The view of one SID at the start of `view` (its length), or nothing.
inline std::optional<SecurityView> sid_prefix(SecurityView view) {
  if (!IsValidSid(view)) return std::nullopt;
  return view.first(GetLengthSid(view));
}

// The unfaulted bodies of the public calls, for the layer's own use (a fault
// armed on a call counts only the caller's uses).
Win32Result<std::u16string> sid_text(SecurityView sid);
Win32Result<ACL_SIZE_INFORMATION> acl_size_information(SecurityView acl);
Win32Result<const BYTE*> ace_at(SecurityView acl, DWORD index);
Win32Result<SecurityBuffer> make_self_relative(const AbsoluteSecurityDescriptor& absolute);
Win32Result<AbsoluteSecurityDescriptor> make_absolute(SecurityView descriptor);
Win32Result<SECURITY_DESCRIPTOR_CONTROL> descriptor_control(SecurityView descriptor);
Win32Result<SecurityDescriptorSid> descriptor_owner(SecurityView descriptor);
Win32Result<SecurityDescriptorSid> descriptor_group(SecurityView descriptor);
Win32Result<SecurityDescriptorDacl> descriptor_dacl(SecurityView descriptor);
// The SACL; nothing when the descriptor has none.
Win32Result<std::optional<SecurityView>> descriptor_sacl(SecurityView descriptor);

// Only the parts `information` names, as GetSecurityInfo returns them.
Win32Result<SecurityBuffer> select_parts(SecurityView descriptor, SECURITY_INFORMATION information);

// The ACL without its inherited entries (those flagged INHERITED_ACE).
SecurityBuffer explicit_part(SecurityView acl);
// The ACL as Windows stores it: the generic rights of its allowed and
// denied entries mapped to the object type's specific rights (entries that
// are only inherited keep theirs), an inheritable entry with generic rights
// split in two, cut to its bytes in use.
SecurityBuffer map_generic_entries(SecurityView acl, const GENERIC_MAPPING& mapping);

}  // namespace quillmere::win32::security_detail
