// The restricted primary token a command starts under: the runner's own
// token, write-restricted to the launch's capability, logon and route SIDs,
// stripped to SeChangeNotifyPrivilege, with a default DACL for what the
// command creates and a DACL of its own, and every one of these read back
// before it is used.
//
// Nothing of one launch may be opened by another beyond a look: the token,
// the command's process and thread and whatever the command starts admit the
// launch's logon SID, SYSTEM, and the installation owner for the queries the
// host's job check and attribution make; an OWNER RIGHTS entry takes away
// what the sandbox account, owner of them all and shared by every launch of
// it, would otherwise be given implicitly (READ_CONTROL and WRITE_DAC).
//
//   QM_ASSIGN_OR_RETURN(RestrictedToken token,
//                       build_restricted_token(request.capability_sids, request.strict_local_ipc,
//                                              request.route_sid, account.sid,
//                                              manifest.owner_sid));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_list.h"
#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/token.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner_program {

struct RestrictedToken {
  std::vector<std::string> capability_sids;  // as the request spelled them
  std::string user_sid;                      // the runner's own token user
  // The launch's own SID: the runner's logon SID where its logon has one of
  // its own, else one drawn for the launch (a restricting SID alone).
  std::string logon_sid;
  std::string owner_sid;  // the installation owner's
  win32::Handle primary_token;
};

// The kinds, one row each: the name, the text (the label before the code
// where both appear), the failure code the runner reports at stage Token,
// and whether the Windows code travels as the native code.
#define QM_RESTRICTED_TOKEN_ERROR_KINDS(X)                                                         \
  X(ProcessTokenOpen, "failed to open the runner process token: Windows error {}", BaseTokenOpen,  \
    true)                                                                                          \
  X(TokenInformation, "failed to read {} from a Windows token: Windows error {}",                  \
    RestrictedTokenCreate, true)                                                                   \
  X(TruncatedTokenRecord, "Windows returned a truncated {} token record", RestrictedTokenCreate,   \
    false)                                                                                         \
  X(InvalidTokenSid, "Windows returned an invalid SID in {}", RestrictingSidParse, false)          \
  X(SidText, "failed to format a SID from {}: Windows error {}", RestrictingSidParse, true)        \
  X(MissingLogonSid, "runner token contains no unique logon SID", RestrictingSidParse, false)      \
  X(MultipleLogonSids, "runner token contains more than one unique logon SID",                     \
    RestrictingSidParse, false)                                                                    \
  X(SidDeclaration, "invalid {} SID declaration: Windows error {}", RestrictingSidParse, true)     \
  X(DuplicateRestrictingSid, "duplicate restricting SID after Windows canonicalization",           \
    RestrictingSidParse, false)                                                                    \
  X(RestrictingSidCount, "restricted-token SID count {} exceeds the Windows limit",                \
    RestrictedTokenCreate, false)                                                                  \
  X(MissingCapabilitySid, "no capability SID was supplied for a restricted Windows process",       \
    RestrictingSidParse, false)                                                                    \
  X(TokenCreate, "CreateRestrictedToken failed: Windows error {}", RestrictedTokenCreate, true)    \
  X(DefaultDaclBuild, "failed to construct the restricted-token default DACL: Windows error {}",   \
    TokenDefaultDacl, true)                                                                        \
  X(DefaultDaclInstall, "failed to install the restricted-token default DACL: Windows error {}",   \
    TokenDefaultDacl, true)                                                                        \
  X(DefaultDaclMismatch,                                                                           \
    "restricted-token default DACL differs from the requested logon/capability set",               \
    TokenDefaultDacl, false)                                                                       \
  X(DefaultDaclEntryCount,                                                                         \
    "restricted-token default DACL entry count {} exceeds the Windows limit", TokenDefaultDacl,    \
    false)                                                                                         \
  X(PrivilegeLookup, "failed to resolve SeChangeNotifyPrivilege: Windows error {}",                \
    TokenPrivilege, true)                                                                          \
  X(PrivilegeEnable, "failed to enable SeChangeNotifyPrivilege: Windows error {}", TokenPrivilege, \
    true)                                                                                          \
  X(UnexpectedPrivileges, "restricted token has an unexpected enabled privilege set",              \
    TokenPrivilege, false)                                                                         \
  X(TokenUserMismatch, "restricted token user differs from the authenticated runner account",      \
    RestrictedTokenCreate, false)                                                                  \
  X(RestrictingSidMismatch,                                                                        \
    "restricted-token SID set differs from the complete requested restriction set",                \
    RestrictedTokenCreate, false)                                                                  \
  X(TokenDescriptorApply, "failed to protect the restricted token: Windows error {}",              \
    RestrictedTokenCreate, true)                                                                   \
  X(TokenDescriptorMismatch, "restricted-token descriptor differs after Windows read-back",        \
    RestrictedTokenCreate, false)

struct RestrictedTokenError {
  enum class Kind : std::uint8_t { QM_RESTRICTED_TOKEN_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::ProcessTokenOpen;
  win32::DWORD code = 0;
  // The record or declaration label ("groups", "capability", ...).
  std::string_view label;
  std::uint64_t count = 0;

  static RestrictedTokenError of(Kind kind, std::string_view label = {}, win32::DWORD code = 0) {
    RestrictedTokenError error;
    error.kind = kind;
    error.label = label;
    error.code = code;
    return error;
  }

  std::string_view variant_name() const;
  std::string display() const;
  // Stage Token, the variant's failure code and native-code rule.
  runner::WindowsRunnerFailure failure() const;

  friend bool operator==(const RestrictedTokenError&, const RestrictedTokenError&) = default;
};

template <class T>
using TokenResult = Result<T, RestrictedTokenError>;

// Everyone, a restricting SID unless local IPC is strict.
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
// OWNER RIGHTS: an entry for it replaces the owner's implicit rights.
inline constexpr std::string_view kOwnerRightsSid = "S-1-3-4";
// What the installation owner may do with a command's process (and, mapped
// alike, what it starts): the job check and attribution's look at it.
inline constexpr win32::DWORD kOwnerProcessQuery = 0x00101000;  // limited query, SYNCHRONIZE
inline constexpr win32::DWORD kOwnerThreadQuery = 0x00100800;   // limited query, SYNCHRONIZE
inline constexpr win32::DWORD kOwnerTokenQuery = 0x00000008;    // TOKEN_QUERY

// The protected DACL of the command's token, process or thread: `all` (the
// object type's every right) for the launch's logon SID and SYSTEM,
// `owner_mask` for the installation owner, READ_CONTROL alone for whoever
// owns the object.
std::string command_object_sddl(std::string_view logon_sid, std::string_view owner_sid,
                                win32::DWORD all, win32::DWORD owner_mask);

// `caller_logon_sids` are the host's (the logon SIDs of the parent's
// token), which the secondary logon may have given the runner in place of a
// logon SID of its own or besides it: the command holds them for deny
// entries only and no SID of the launch is one of them.
TokenResult<RestrictedToken> build_restricted_token(
    std::span<const std::string> capability_sids, bool strict_local_ipc,
    const std::optional<std::string>& route_sid, std::string_view authenticated_sid,
    std::string_view owner_sid, std::span<const std::string> caller_logon_sids = {});

// The canonical texts of the token's groups marked SE_GROUP_LOGON_ID.
TokenResult<std::vector<std::string>> token_logon_sid_texts(const win32::Handle& token);

// A SID of this launch alone, for a runner whose token has no logon SID of
// its own: S-1-5-21 and four random sub-authorities, as a route SID.
TokenResult<std::string> draw_launch_sid();

// The new token's user, restricting SIDs, default DACL (canonical SID text
// to mask) and enabled privileges against what was asked.
TokenResult<void> verify_restricted_token(const win32::Handle& token,
                                          std::string_view authenticated_sid,
                                          const std::set<std::string>& restricting_sids,
                                          const std::map<std::string, win32::DWORD>& default_dacl);

TokenResult<std::string> restricted_token_user_sid(const win32::Handle& token);

// The class's bytes in the usable length.
TokenResult<std::vector<std::uint8_t>> query_token_information(
    const win32::Handle& token, win32::TOKEN_INFORMATION_CLASS information_class,
    std::string_view record);

struct TokenGroup {
  win32::SecurityView sid;  // from the SID to the end of the record
  win32::DWORD attributes = 0;
};
TokenResult<std::vector<TokenGroup>> parse_token_groups(std::span<const std::uint8_t> record,
                                                        std::string_view label);

TokenResult<win32::SecurityBuffer> parse_sid_string(std::string_view label, std::string_view text);

// The SID as ConvertSidToStringSidW writes it, ASCII letters upper-cased.
TokenResult<std::string> canonical_sid_text(win32::SecurityView sid, std::string_view record);

}  // namespace quillmere::windows::runner_program
