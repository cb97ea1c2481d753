// setup.json, the record that an install completed and of what it made:
// the last file an install writes.
//
//   QM_RETURN_IF_ERROR(write_setup_marker(request, std::move(accounts), credential_sha256,
//                                         manifest_sha256, policy_id, provider_id));
#pragma once

#include <string_view>

#include "windows/bin/windows_setup/protected_state.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/setup/installation_records.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

inline constexpr std::string_view kSetupMarkerName = "setup.json";

// The marker of this request; the names and SIDs are moved out of the
// accounts, never a password.
SetupMarker build_setup_marker(const SetupRequest& request, SandboxAccounts& accounts,
                               std::string_view credential_sha256,
                               std::string_view runner_manifest_sha256,
                               std::string_view firewall_policy_id,
                               std::string_view wfp_provider_id);

// Writes the marker durably, owner-only. The accounts are consumed: their
// passwords are wiped whatever the outcome.
SetupStep<void> write_setup_marker(const SetupRequest& request, SandboxAccounts accounts,
                                   std::string_view credential_sha256,
                                   std::string_view runner_manifest_sha256,
                                   std::string_view firewall_policy_id,
                                   std::string_view wfp_provider_id);

}  // namespace quillmere::windows::setup_program
