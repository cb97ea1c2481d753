// The local security authority's logon rights of one sandbox user: the
// right to be refused Remote Desktop logons granted, the two rights of
// earlier installations taken away, and the result read back. No other
// right is granted, removed or judged.
//
//   QM_RETURN_IF_ERROR(apply_logon_rights(accounts.offline_sid));
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "win32/rights.h"
#include "windows/bin/windows_setup/protected_state.h"

namespace quillmere::windows::setup_program {

inline constexpr std::u16string_view kRequiredLogonRight = u"SeDenyRemoteInteractiveLogonRight";
inline constexpr std::array<std::u16string_view, 2> kObsoleteLogonRights = {
    u"SeBatchLogonRight", u"SeDenyInteractiveLogonRight"};

// Grants, removes, then reads back; every failure is account_rights.
SetupStep<void> apply_logon_rights(std::string_view sid);

// Takes every right from a sandbox user about to be deleted: deleting a
// user leaves its rights in the policy, held by a SID nobody has. An
// account without rights is no error; a failure is uninstall cleanup.
SetupStep<void> remove_all_logon_rights(std::string_view sid);

// The LSA strings of the names (no NUL, lengths in bytes), pointing into
// the names; refused when one is longer than LSA can express.
SetupStep<std::vector<win32::LSA_UNICODE_STRING>> lsa_right_name(
    std::span<const std::u16string_view> names);

}  // namespace quillmere::windows::setup_program
