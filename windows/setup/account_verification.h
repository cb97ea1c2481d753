// The read-back of an installation's sandbox accounts: both users and the
// managed group under the names and SIDs of the setup marker, each user a
// regular, enabled, unlocked local user whose local groups are the managed
// group and at most Users, and each holding the required logon right and
// neither obsolete one. Everything here reads; nothing is repaired.
//
//   QM_RETURN_IF_ERROR(verify_sandbox_accounts(marker.accounts));      // status read
//   QM_RETURN_IF_ERROR(verify_account_rights(marker.accounts.offline_sid));  // verification
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "win32/rights.h"
#include "windows/contract/account_error.h"
#include "windows/contract/errors.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows {

inline constexpr std::string_view kRequiredAccountRight = "SeDenyRemoteInteractiveLogonRight";
inline constexpr std::string_view kRefusedAccountRights[] = {"SeBatchLogonRight",
                                                             "SeDenyInteractiveLogonRight"};

// Offline user, online user, group: each SID looked up by name and compared
// with the marker's (AccountLookup, Verification(AccountSidMismatch)); then
// both users' settings and groups (AccountVerification).
Result<void, WindowsSetupError> verify_sandbox_accounts(const SetupMarkerAccounts& accounts);

// The SID text of a local account or group name.
Result<std::string, AccountSidError> lookup_account_sid(std::string_view name);

// One user's record and local groups (indirect ones included).
Result<void, AccountCheckError> verify_sandbox_account(std::string_view user,
                                                       std::string_view group_name);

// The first SID that is neither Users nor the managed group.
std::optional<std::string> find_unexpected_group(std::span<const std::string> group_sids,
                                                 std::string_view managed_group_sid);

// One of the eight privileged built-in groups (ASCII case ignored).
bool is_privileged_local_group(std::string_view sid);

// The account rights of a user's SID.
Result<void, SetupVerificationError> verify_account_rights(std::string_view sid);

// An entry that cannot be a text (odd or zero length, no buffer, a length
// beyond its maximum) becomes the empty text; unpaired surrogates U+FFFD.
std::vector<std::string> lsa_rights_to_strings(const win32::LSA_UNICODE_STRING* rights,
                                               win32::ULONG count);

}  // namespace quillmere::windows
