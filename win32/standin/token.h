// The stand-in's identity of processes: every process runs as the host
// user, and its token is a record of the token registry (token_record.h):
// the host user's for a process the layer did not start (user SID derived
// from the machine and the host uid), the one its creator gave it for any
// other (the creator's own, a logon token, a restricted token).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/standin/process_registry.h"
#include "win32/standin/token_record.h"

namespace quillmere::win32::standin {

// S-1-5-21-<a>-<b>-<c>-<relative_id>: a SID of the machine's own accounts.
SecurityBuffer machine_account_sid(DWORD relative_id);
// The relative id of the current user's SID.
DWORD current_user_relative_id();
// S-1-5-21-<a>-<b>-<c>-<1000 + uid>: a, b and c come from a digest of the
// machine root, so every process of one machine agrees on them.
SecurityBuffer current_user_sid();
// The machine's "None" group, S-1-5-21-<a>-<b>-<c>-513: the primary group.
SecurityBuffer current_primary_group_sid();

// The token of a user of this machine: its user, the primary group,
// Everyone, Local, Interactive, Authenticated Users, Users and the logon SID
// (attributes SE_GROUP_LOGON_ID and enabled), a standard user's privileges.
TokenRecord user_token_record(SecurityView user, const std::string& logon_sid, bool administrator);
// The host user's token, as a process the layer did not start has it: an
// administrator whose elevation is the machine's default, the logon SID of
// its host session.
TokenRecord host_user_token_record();
// A logon SID no other logon has: S-1-5-5-<x>-<y>.
std::string new_logon_sid();
// The token of a new logon of a local user with its local groups: a logon
// SID of its own, never elevated (an administrator's logon gets the limited
// token, as with UAC).
TokenRecord logon_token_record(SecurityView user, const std::vector<std::string>& local_groups);

// The SID of the token's logon (its group marked SE_GROUP_LOGON_ID), if any.
std::optional<std::string> logon_sid_of(const TokenRecord& token);

// The token of the current process (the record stays for the rest of the
// process's life, its exit included), and of another by its identity.
const TokenRecord& current_token_record();
TokenRecord process_token_record(const ProcessIdentity& process);

// Elevated: a record's own elevation, else the machine's default (elevated
// when the host user is root unless "<machine root>/token-elevation" says
// "elevated" or "limited").
bool token_elevated(const TokenRecord& token);

// Mandatory integrity levels: the RID of the label SID S-1-16-RID.
inline constexpr std::uint8_t kMandatoryLabelAuthority = 16;
inline constexpr DWORD kUntrustedIntegrity = 0x0000;
inline constexpr DWORD kLowIntegrity = 0x1000;
inline constexpr DWORD kMediumIntegrity = 0x2000;
inline constexpr DWORD kHighIntegrity = 0x3000;
inline constexpr DWORD kSystemIntegrity = 0x4000;
// The token's level: as SetTokenInformation set it, else system for
// LocalSystem, high while elevated, medium otherwise.
DWORD token_integrity(const TokenRecord& token);
bool current_token_elevated();
bool process_token_elevated(const ProcessIdentity& process);

// How generic rights map for tokens (TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE).
inline constexpr GENERIC_MAPPING kTokenMapping{0x00020008, 0x000200E0, 0x00020000, 0x000F01FF};

// The descriptor of an object made under `token` without one of its own
// and with nothing to inherit: the token's user as owner and its default
// DACL, all rights for the user and SYSTEM where it sets none.
Win32Result<SecurityBuffer> default_object_descriptor(const TokenRecord& token,
                                                      const GENERIC_MAPPING& mapping);
// The descriptor of the token object itself.
Win32Result<SecurityBuffer> token_object_descriptor(const TokenRecord& token);

// The rights a write-restricted token must also be granted through its
// restricting SIDs. CreateRestrictedToken says only that those SIDs are
// "considered only when evaluating write access", which leaves open
// whether that is the object type's generic-write mapping (for files
// 0x120116 without the read and synchronize bits, so that DELETE,
// WRITE_DAC, WRITE_OWNER and FILE_DELETE_CHILD meet the normal pass alone)
// or every right that modifies (generic write, DELETE, WRITE_DAC,
// WRITE_OWNER and a directory's FILE_DELETE_CHILD): the machine's setting
// "<machine root>/write-restricted-rights" says "generic-write" for the
// first; the second otherwise.
ACCESS_MASK write_restricted_rights(const GENERIC_MAPPING& mapping);

// ERROR_INVALID_OWNER unless the current token may make `owner` the owner
// of a new object: its user, an owner group, or SeRestorePrivilege enabled.
Win32Result<void> check_new_owner(SecurityView owner);

// The record of a token handle holding `needed`.
Win32Result<TokenRecord> token_of_handle(const Handle& token, DWORD needed);

// The rights of `desired` (generic rights mapped by `mapping`) that the
// descriptor's DACL grants `token`: its entries in order for the user and
// the enabled groups (deny-only groups meet deny entries only), the owner's
// implicit READ_CONTROL and WRITE_DAC unless an OWNER RIGHTS entry says
// otherwise; a restricted token must pass the same check with its
// restricting SIDs, for the write rights only when it is write-restricted.
// First the descriptor's mandatory label takes from `desired` what it denies
// a token below its level (mandatory_label_denied), unless `mandatory` says
// the caller's check leaves the label out.
enum class MandatoryCheck : std::uint8_t { Applied, Ignored };
ACCESS_MASK token_granted_access(const TokenRecord& token, SecurityView descriptor,
                                 ACCESS_MASK desired, const GENERIC_MAPPING& mapping,
                                 MandatoryCheck mandatory = MandatoryCheck::Applied);

// The level and policy (SYSTEM_MANDATORY_LABEL_NO_*) of a descriptor's
// mandatory label: the first label entry of its SACL that applies to the
// object itself; none, medium with no-write-up.
struct MandatoryLabel {
  DWORD level;
  ACCESS_MASK policy;
};
MandatoryLabel mandatory_label(SecurityView descriptor);
// The rights (mapped) the label denies `token`: none at or above its level;
// below it the mapping's write rights under no-write-up, read under
// no-read-up, execute under no-execute-up.
ACCESS_MASK mandatory_label_denied(const TokenRecord& token, SecurityView descriptor,
                                   const GENERIC_MAPPING& mapping);

}  // namespace quillmere::win32::standin
