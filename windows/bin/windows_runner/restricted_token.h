// The restricted primary token a command starts under: the runner's own
// token, write-restricted to the launch's capability, logon and route SIDs,
// stripped to SeChangeNotifyPrivilege, with a default DACL for what the
// command creates, and every one of these read back before it is used.
//
//   QM_ASSIGN_OR_RETURN(RestrictedToken token,
//                       build_restricted_token(request.capability_sids, request.strict_local_ipc,
//                                              request.route_sid, account.sid));
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"
#include "win32/token.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

struct RestrictedToken {
  std::vector<std::string> capability_sids;  // as the request spelled them
  std::string user_sid;                      // the runner's own token user
  std::string logon_sid;
  win32::Handle primary_token;
};

struct RestrictedTokenError {
  enum class Kind : std::uint8_t {
    ProcessTokenOpen,
    TokenInformation,
    TruncatedTokenRecord,
    InvalidTokenSid,
    SidText,
    MissingLogonSid,
    MultipleLogonSids,
    SidDeclaration,
    DuplicateRestrictingSid,
    RestrictingSidCount,
    MissingCapabilitySid,
    TokenCreate,
    DefaultDaclBuild,
    DefaultDaclInstall,
    DefaultDaclMismatch,
    DefaultDaclEntryCount,
    PrivilegeLookup,
    PrivilegeEnable,
    UnexpectedPrivileges,
    TokenUserMismatch,
    RestrictingSidMismatch,
  };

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
  WindowsRunnerFailure failure() const;

  friend bool operator==(const RestrictedTokenError&, const RestrictedTokenError&) = default;
};

template <class T>
using TokenResult = Result<T, RestrictedTokenError>;

// Everyone, a restricting SID and default-DACL entry unless local IPC is strict.
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";

TokenResult<RestrictedToken> build_restricted_token(std::span<const std::string> capability_sids,
                                                    bool strict_local_ipc,
                                                    const std::optional<std::string>& route_sid,
                                                    std::string_view authenticated_sid);

// The new token's user, restricting SIDs, default DACL and enabled
// privileges against what was asked; the sets hold canonical SID texts.
TokenResult<void> verify_restricted_token(const win32::Handle& token,
                                          std::string_view authenticated_sid,
                                          const std::set<std::string>& restricting_sids,
                                          const std::set<std::string>& default_dacl_sids);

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

}  // namespace quillmere::windows::runner
