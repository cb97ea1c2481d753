// Local accounts and groups of the machine (the setup's sandbox users and
// their managed group), and account name lookups. The NetAPI calls return
// their NET_API_STATUS (they leave the last error alone) and hand out
// NetAPI buffers (NetApiBufferSize, NetApiBufferFree in win32/memory.h) that
// hold x64 records with pointers into the same buffer; the lookups set the
// last error and follow the size protocol of Windows.
//
//   USER_INFO_1 user{};
//   user.usri1_name = name.data();  user.usri1_password = password.data();
//   user.usri1_priv = USER_PRIV_USER;
//   user.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
//   DWORD parameter = 0;
//   auto added = NetUserAdd(nullptr, 1, &user, &parameter);  // NERR_UserExists when it exists
//
// Only the local machine is served: a server or system name other than none
// or empty is ERROR_BAD_NETPATH.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/memory.h"
#include "win32/security.h"

#ifdef _WIN32
// The account flags and levels callers pass (USER_PRIV_USER, UF_...).
#include "win32/windows_sdk.h"
#include <lm.h>
#endif

#ifndef _WIN32
// NetUserEnum's filter for the local users (<lm.h> has it on Windows).
#define FILTER_NORMAL_ACCOUNT 0x0002u
#endif

namespace quillmere::win32 {

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

// The records, in the x64 layout (pointers of 8 bytes).
struct USER_INFO_1 {
  char16_t* usri1_name;
  char16_t* usri1_password;  // never handed out: null in what NetUserGetInfo gives
  DWORD usri1_password_age;
  DWORD usri1_priv;
  char16_t* usri1_home_dir;
  char16_t* usri1_comment;
  DWORD usri1_flags;
  char16_t* usri1_script_path;
};
static_assert(sizeof(USER_INFO_1) == 56);
struct USER_INFO_1003 {
  char16_t* usri1003_password;
};
struct USER_INFO_1008 {
  DWORD usri1008_flags;
};
struct LOCALGROUP_INFO_1 {
  char16_t* lgrpi1_name;
  char16_t* lgrpi1_comment;
};
struct LOCALGROUP_USERS_INFO_0 {
  char16_t* lgrui0_name;
};
static_assert(sizeof(LOCALGROUP_USERS_INFO_0) == 8);
struct USER_INFO_0 {
  char16_t* usri0_name;
};
struct LOCALGROUP_INFO_0 {
  char16_t* lgrpi0_name;
};
struct LOCALGROUP_MEMBERS_INFO_3 {
  char16_t* lgrmi3_domainandname;  // "name" or "DOMAIN\name"
};

// Level 1: a new user with the record's name, password (kept only as a salted
// hash), comment, home directory, script path and flags; the privilege level
// must be USER_PRIV_USER and the flags must hold UF_NORMAL_ACCOUNT
// (ERROR_INVALID_PARAMETER, `parm_err` naming USER_PRIV_PARMNUM or
// USER_FLAGS_PARMNUM). The user joins the built-in Users group, as on
// Windows. NERR_UserExists when the user exists, NERR_GroupExists when a
// group has the name, NERR_BadUsername for an empty name, one longer than
// 20 characters or one with a character Windows refuses.
Win32Result<void> NetUserAdd(const char16_t* server, DWORD level, const void* buffer,
                             DWORD* parm_err);
// Level 1003 sets the password, level 1008 the flags (UF_LOCKOUT can only
// be cleared; UF_NORMAL_ACCOUNT must stay). NERR_UserNotFound for an unknown
// user, ERROR_INVALID_LEVEL for other levels.
Win32Result<void> NetUserSetInfo(const char16_t* server, std::u16string_view user, DWORD level,
                                 const void* buffer, DWORD* parm_err);
// Level 1: a USER_INFO_1 and its texts in one NetAPI buffer; the privilege
// level is USER_PRIV_ADMIN for a direct member of Administrators,
// USER_PRIV_GUEST for one of Guests, else USER_PRIV_USER.
Win32Result<void> NetUserGetInfo(const char16_t* server, std::u16string_view user, DWORD level,
                                 BYTE** buffer);
// Level 0: the local groups of the user (with LG_INCLUDE_INDIRECT also those
// reached through groups it belongs to), as LOCALGROUP_USERS_INFO_0 entries
// followed by their names in one NetAPI buffer, in the machine's order of
// groups; every entry is returned whatever `preferred_maximum`.
Win32Result<void> NetUserGetLocalGroups(const char16_t* server, std::u16string_view user,
                                        DWORD level, DWORD flags, BYTE** buffer,
                                        DWORD preferred_maximum, DWORD* entries_read,
                                        DWORD* total_entries);
// Level 0 with FILTER_NORMAL_ACCOUNT: every local user (the current one
// among them) as USER_INFO_0 entries followed by their names in one NetAPI
// buffer, in the machine's order; every entry is returned whatever
// `preferred_maximum`, and `resume_handle`, when given, is set to 0.
Win32Result<void> NetUserEnum(const char16_t* server, DWORD level, DWORD filter, BYTE** buffer,
                              DWORD preferred_maximum, DWORD* entries_read, DWORD* total_entries,
                              DWORD* resume_handle);
// NERR_UserNotFound when there is no such user; its memberships go with it.
Win32Result<void> NetUserDel(const char16_t* server, std::u16string_view user);

// Level 1: a new local group with the record's name and comment.
// ERROR_ALIAS_EXISTS when the group exists (its comment is left alone),
// NERR_UserExists when a user has the name.
Win32Result<void> NetLocalGroupAdd(const char16_t* server, DWORD level, const void* buffer,
                                   DWORD* parm_err);
// Level 3: adds the named accounts (users, or local groups, through which
// their members then belong indirectly). NERR_GroupNotFound,
// ERROR_NO_SUCH_MEMBER for a name that resolves to no account,
// ERROR_MEMBER_IN_ALIAS when one is a member already (nothing is added).
Win32Result<void> NetLocalGroupAddMembers(const char16_t* server, std::u16string_view group,
                                          DWORD level, const void* buffer, DWORD count);
// Level 0: every local group (the built-in ones among them) as
// LOCALGROUP_INFO_0 entries, with the same protocol as NetUserEnum.
Win32Result<void> NetLocalGroupEnum(const char16_t* server, DWORD level, BYTE** buffer,
                                    DWORD preferred_maximum, DWORD* entries_read,
                                    DWORD* total_entries, std::uintptr_t* resume_handle);
// NERR_GroupNotFound or ERROR_NO_SUCH_ALIAS when there is no such group:
// Windows documents both.
Win32Result<void> NetLocalGroupDel(const char16_t* server, std::u16string_view group);

// The SID and domain of an account name ("name", "DOMAIN\name" or
// ".\name"), case ignored: local users and groups, the built-in groups under
// their localised names, the current user and SYSTEM. When `sid` or
// `domain` is too small (either may be empty), ERROR_INSUFFICIENT_BUFFER
// with `*sid_size` the SID's bytes and `*domain_size` the domain's units
// with its NUL; on success `*domain_size` is the domain's length without it.
// ERROR_NONE_MAPPED for an unknown name.
Win32Result<void> LookupAccountNameW(const char16_t* system, std::u16string_view account_name,
                                     std::span<BYTE> sid, DWORD* sid_size,
                                     std::span<char16_t> domain, DWORD* domain_size,
                                     SID_NAME_USE* use);
// The name and domain of a SID, with the same protocol for both texts.
Win32Result<void> LookupAccountSidW(const char16_t* system, SecurityView sid,
                                    std::span<char16_t> name, DWORD* name_size,
                                    std::span<char16_t> domain, DWORD* domain_size,
                                    SID_NAME_USE* use);

namespace testing {
// Locks the user out, as failed logons would (NetUserSetInfo 1008 clears it).
void lock_out_user(std::u16string_view user);
// NetLocalGroupDel of a missing group answers ERROR_NO_SUCH_ALIAS instead of
// NERR_GroupNotFound on this machine (or again NERR_GroupNotFound).
void answer_missing_local_group_as_alias(bool alias);
}  // namespace testing

}  // namespace quillmere::win32
