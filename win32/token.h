// Access tokens: a process's token (its own or, access-checked, another's),
// its information classes, restricted tokens, privileges and the default
// DACL. Every process the layer starts has its token in the machine's token
// registry, so other processes open it by process handle.
//
//   QM_ASSIGN_OR_RETURN(auto token, OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY));
//   DWORD needed = 0;
//   GetTokenInformation(token, TokenUser, {}, &needed);  // ERROR_INSUFFICIENT_BUFFER
//   std::vector<BYTE> buffer(needed);
//   QM_RETURN_IF_ERROR(GetTokenInformation(token, TokenUser, buffer, &needed));
//   // buffer holds a TOKEN_USER whose Sid points behind it into the buffer
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/security.h"

namespace quillmere::win32 {

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenDefaultDacl = 6,
  TokenRestrictedSids = 11,
  TokenElevation = 20,
  TokenIntegrityLevel = 25,
};

// The records as they lie in the caller's buffer (x64 layout: the pointer
// takes 8 bytes, so a TOKEN_USER is 16 bytes followed by the SID).
struct SID_AND_ATTRIBUTES {
  const void* Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
// TokenIntegrityLevel: the label SID S-1-16-RID (its last subauthority the
// level), attributes SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED.
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
// TokenGroups and TokenRestrictedSids: GroupCount at byte 0, then from byte 8
// the 16-byte entries, then the SIDs they point to.
struct TOKEN_GROUPS_HEADER {
  DWORD GroupCount;
};
struct LUID {
  DWORD LowPart;
  std::int32_t HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
// TokenPrivileges: PrivilegeCount at byte 0, then 12-byte entries.
struct TOKEN_DEFAULT_DACL {
  const void* DefaultDacl;  // null: no default DACL
};
static_assert(sizeof(TOKEN_USER) == 16);
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);
static_assert(sizeof(TOKEN_DEFAULT_DACL) == 8);

// The token of a process handle (GetCurrentProcess, win32/process.h, or one
// with PROCESS_QUERY_LIMITED_INFORMATION); another kind of handle is
// ERROR_INVALID_HANDLE. Another process's token opens for its own user, the
// users that created it (its creator's, and theirs) and an elevated caller;
// anyone else gets ERROR_ACCESS_DENIED. The handle holds the token as it was
// when opened.
Win32Result<Handle> OpenProcessToken(const Handle& process, DWORD desired_access);

// The size protocol of Windows: `*return_length` receives the size the
// record needs; a buffer smaller than that gives ERROR_INSUFFICIENT_BUFFER
// and nothing written. TokenUser, TokenGroups (the logon SID among them,
// attributes SE_GROUP_LOGON_ID and more), TokenPrivileges, TokenDefaultDacl,
// TokenRestrictedSids, TokenElevation and TokenIntegrityLevel in their x64
// layouts, pointers
// into the buffer; other classes give ERROR_INVALID_PARAMETER, a token
// opened without TOKEN_QUERY ERROR_ACCESS_DENIED.
Win32Result<void> GetTokenInformation(const Handle& token,
                                      TOKEN_INFORMATION_CLASS information_class,
                                      std::span<BYTE> buffer, DWORD* return_length);

// TOKEN_ADJUST_DEFAULT. TokenDefaultDacl: `information` points at a
// TOKEN_DEFAULT_DACL of `length` 8 whose ACL is checked and copied; a null
// ACL removes the default DACL. TokenIntegrityLevel: a TOKEN_MANDATORY_LABEL
// followed by its SID (`length` covering both) whose label SID S-1-16-RID
// becomes the token's level; a level above the token's own is
// ERROR_PRIVILEGE_NOT_HELD (it takes SeTcbPrivilege). Another class
// ERROR_INVALID_PARAMETER.
Win32Result<void> SetTokenInformation(const Handle& token,
                                      TOKEN_INFORMATION_CLASS information_class,
                                      const void* information, DWORD length);

// A new token from `token` (TOKEN_DUPLICATE): DISABLE_MAX_PRIVILEGE removes
// every privilege but SeChangeNotifyPrivilege, LUA_TOKEN makes it a limited
// one (Administrators for deny entries only), WRITE_RESTRICTED checks the
// restricting SIDs for writes only (else for every access). The SIDs to
// disable become deny-only, the privileges to delete go. Other flags
// ERROR_INVALID_PARAMETER.
Win32Result<Handle> CreateRestrictedToken(const Handle& token, DWORD flags,
                                          std::span<const SID_AND_ATTRIBUTES> sids_to_disable,
                                          std::span<const LUID_AND_ATTRIBUTES> privileges_to_delete,
                                          std::span<const SID_AND_ATTRIBUTES> sids_to_restrict);

// The LUID of a privilege name on the local system (an absent or empty
// system name); an unknown name is ERROR_NO_SUCH_PRIVILEGE.
Win32Result<LUID> LookupPrivilegeValueW(std::optional<std::u16string_view> system_name,
                                        std::u16string_view name);

// TOKEN_ADJUST_PRIVILEGES. Enables (SE_PRIVILEGE_ENABLED), disables (0) or
// removes (SE_PRIVILEGE_REMOVED) the token's privileges. Succeeds with the
// last error ERROR_NOT_ALL_ASSIGNED when the token lacks one of them, else
// with ERROR_SUCCESS, as Windows does.
Win32Result<void> AdjustTokenPrivileges(const Handle& token, bool disable_all_privileges,
                                        std::span<const LUID_AND_ATTRIBUTES> new_state);

namespace testing {
// Makes the current token of every process of this machine elevated or not;
// nothing: elevated exactly when the host user is root. Written to the
// machine root ("<machine root>/token-elevation").
void set_token_elevation(std::optional<bool> elevated);

// Which rights a write-restricted token of this machine checks against its
// restricting SIDs, as the documentation leaves it open: the object type's
// generic-write mapping, or every right that modifies (also nothing, the
// default). Written to the machine root
// ("<machine root>/write-restricted-rights"); on Windows the machine
// decides and this does nothing.
enum class WriteRestrictedRights { GenericWrite, EveryModifyingRight };
void set_write_restricted_rights(std::optional<WriteRestrictedRights> rights);

// Damage that the next buffer GetTokenInformation fills in this process
// takes, for the callers' parsers: the count one entry past what fits, the
// first entry's SID pointing just past the buffer, or the last SID's
// sub-authority count running past the buffer's end.
enum class TokenBufferDamage { None, CountTooLarge, SidOutside, SubAuthorityPastEnd };
void damage_next_token_buffer(TokenBufferDamage damage);

// The next logon of this process (CreateProcessWithLogonW) gives its token
// a second group marked SE_GROUP_LOGON_ID, as no logon of Windows should.
void add_second_logon_sid_to_next_logon();

// Which logon SID a process started through CreateProcessWithLogonW on this
// machine carries, as the documentation leaves it open: one of its own
// logon, its caller's instead, or both; nothing: its own. Written to the
// machine root ("<machine root>/secondary-logon-sid"); false where the
// machine decides (Windows).
enum class SecondaryLogonSid { Own, Caller, Both };
bool set_secondary_logon_sid(std::optional<SecondaryLogonSid> sid);
// Whether the secondary logon of this machine gives the account it logs on
// every right to its caller's window station and desktop, as Windows XP
// did; otherwise (the default) the caller must, as the documentation asks.
// Written to the machine root ("<machine root>/secondary-logon-desktop");
// false where the machine decides (Windows).
bool set_secondary_logon_desktop_access(bool granted);
}  // namespace testing

}  // namespace quillmere::win32
