// The two programs of an installation, checked against the request's
// digests and copied, exactly as checked, into the protected bin directory
// of the state directory beside the runner manifest that binds the runner's
// digest to the owner and the sandbox identities.
//
//   QM_ASSIGN_OR_RETURN(HelperResources resources, verify_helper_resources(request));
//   ...  // accounts provisioned
//   QM_ASSIGN_OR_RETURN(std::string manifest_sha256,
//                       stage_runner_resources(request, accounts, resources));
#pragma once

#include <string>
#include <string_view>

#include "windows/bin/windows_setup/protected_state.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/setup/installation_records.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

inline constexpr std::string_view kStagedSetupHelperName = "quillmere-windows-setup.exe";
inline constexpr std::string_view kStagedCommandRunnerName = "quillmere-windows-command-runner.exe";
inline constexpr std::string_view kRunnerManifestName = "runner-manifest.json";

// The verified bytes, held from verification to installation so that what
// is installed is what was checked.
struct HelperResources {
  std::string setup_helper;
  std::string command_runner;
};

// The running program's own bytes and the runner named by the request,
// each checked against its digest (either letter case); nothing is written.
SetupStep<HelperResources> verify_helper_resources(const SetupRequest& request);

// request / `code` when the bytes' SHA-256 differs from `expected_hex`.
SetupStep<void> verify_sha256_digest(std::string_view bytes, std::string_view label,
                                     SetupFailureCode code, std::string_view expected_hex);

// The record the manifest holds for this request and these accounts.
RunnerManifest build_runner_manifest(const SetupRequest& request, const SandboxAccounts& accounts);

// bin, both programs and the manifest; the manifest's lower-case hex SHA-256.
SetupStep<std::string> stage_runner_resources(const SetupRequest& request,
                                              const SandboxAccounts& accounts,
                                              const HelperResources& resources);

}  // namespace quillmere::windows::setup_program
