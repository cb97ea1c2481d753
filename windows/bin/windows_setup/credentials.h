// The sandbox passwords at rest: credentials.json.dpapi in the state
// directory, a compact record in which only the two passwords are
// protected, each on its own, with the machine-scope data-protection API.
//
//   QM_ASSIGN_OR_RETURN(std::string credential_sha256,
//                       write_protected_credentials(request, accounts));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "windows/bin/windows_setup/protected_state.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

inline constexpr std::string_view kCredentialsFileName = "credentials.json.dpapi";

// Writes the record durably, owner-only, and returns the lower-case hex
// SHA-256 of exactly the bytes written. The passwords are read in place.
SetupStep<std::string> write_protected_credentials(const SetupRequest& request,
                                                   const SandboxAccounts& accounts);

// The machine-scope blob of the bytes; every failure is credentials /
// dpapi_protect.
SetupStep<std::vector<std::uint8_t>> dpapi_protect_machine(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::windows::setup_program
