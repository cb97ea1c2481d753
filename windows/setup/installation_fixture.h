// An installation of the current user made by the setup program's own steps
// (state directory, capability state, accounts, logon rights, credentials,
// staged programs and manifest, firewall rules, filtering-platform objects,
// marker), for the read-back's tests and benchmark. The token must be
// elevated, as the setup program's is.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"
#include "win32/file.h"
#include "windows/bin/windows_setup/credentials.h"
#include "windows/bin/windows_setup/firewall_rules.h"
#include "windows/bin/windows_setup/logon_rights.h"
#include "windows/bin/windows_setup/protected_state.h"
#include "windows/bin/windows_setup/runner_install.h"
#include "windows/bin/windows_setup/sandbox_accounts.h"
#include "windows/bin/windows_setup/setup_marker.h"
#include "windows/bin/windows_setup/wfp_policy.h"
#include "windows/capability/state.h"
#include "windows/contract/firewall_contract.h"
#include "windows/setup/verification.h"

namespace quillmere::windows::testing {

// A new owner-only protected file holding `bytes`; the failure's text.
inline Result<void, std::string> write_new_protected(const NativeString& path,
                                                     std::string_view owner_sid,
                                                     std::string_view bytes) {
  // The descriptor goes in with the creation call itself, so no separate step has to protect the
  // file before the bytes are written.
  auto file = setup_program::create_protected_file(
      path, owner_sid, setup_program::ProtectedDescriptor::owner_only());
  if (!file) return Err(file.error().detail);
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Empty input skips the write and still succeeds: the capability lock is made with "" and needs
  // only to exist, at zero length.
  if (!data.empty() && !win32::WriteFile(*file, data)) return Err(std::string("write failed"));
  return {};
}

// Installs for `owner_sid` into `state_directory`, the two programs being
// the given bytes; the request it acted on, or the failing step's text.
inline Result<SetupRequest, std::string> install_with_setup_steps(
    const NativeString& state_directory, const std::string& owner_sid,
    std::string_view setup_helper, std::string_view command_runner) {
  // Brings steps of differing value and error types down to one shape, so that QM_RETURN_IF_ERROR
  // can hand back the detail text. It drops the success value, so a step whose value is needed
  // later (accounts, digests, ids) is checked by hand instead.
  auto step = [](auto result) -> Result<void, std::string> {
    if (!result) return Err(result.error().detail);
    return {};
  };
  // Both policy installs take a progress callback; this one discards the stage and its text.
  auto quiet = [](SetupStage, std::string_view) {};
  SetupRequest request;
  request.owner_sid = owner_sid;
  request.state_directory = state_directory;
  // Both digests are taken from the same bytes that go into `resources` below, so the request and
  // the staged programs agree.
  request.setup_helper_sha256 = sha256_hex(setup_helper);
  // Nothing here opens this path; the runner's bytes travel in `resources`.
  request.command_runner_source = NativeString("C:\\source\\runner.exe");
  request.command_runner_sha256 = sha256_hex(command_runner);
  auto ports = derive_proxy_ports(state_directory);
  request.proxy_ports = {ports[0], ports[1]};
  InstallationPaths paths = InstallationPaths::of(state_directory);

  // The directory comes first because the lock and the capability state are created inside it.
  QM_RETURN_IF_ERROR(step(setup_program::prepare_state_directory(state_directory, owner_sid)));
  QM_RETURN_IF_ERROR(write_new_protected(paths.capability_lock, owner_sid, ""));
  const capability::CapabilityState state = *capability::CapabilityState::create_new();
  QM_RETURN_IF_ERROR(write_new_protected(paths.capability_state, owner_sid, *state.encode()));
  // Read from the very object whose encoding was just written, so the firewall rules and filters
  // name the SID that a later read of the state file gives.
  const std::string namespace_rid_sid = *state.namespace_rid_sid();
  // Accounts precede all that follows: the logon rights and both policies need their SIDs, the
  // credentials and the manifest the accounts themselves.
  auto accounts = setup_program::provision_sandbox_accounts(owner_sid);
  if (!accounts) return Err(accounts.error().detail);
  QM_RETURN_IF_ERROR(step(setup_program::apply_logon_rights(accounts->offline_sid)));
  QM_RETURN_IF_ERROR(step(setup_program::apply_logon_rights(accounts->online_sid)));
  auto credential_sha256 = setup_program::write_protected_credentials(request, *accounts);
  if (!credential_sha256) return Err(credential_sha256.error().detail);
  setup_program::HelperResources resources{std::string(setup_helper), std::string(command_runner)};
  auto manifest_sha256 = setup_program::stage_runner_resources(request, *accounts, resources);
  if (!manifest_sha256) return Err(manifest_sha256.error().detail);
  // Both policies get the offline account's SID and the namespace SID; the online account's SID is
  // passed to neither.
  auto policy_id = setup_program::install_firewall_policy(request, accounts->offline_sid,
                                                          namespace_rid_sid, quiet);
  if (!policy_id) return Err(policy_id.error().detail);
  auto provider_id =
      setup_program::install_wfp_policy(owner_sid, accounts->offline_name, accounts->offline_sid,
                                        namespace_rid_sid, request.proxy_ports, quiet);
  if (!provider_id) return Err(provider_id.error().detail);
  // Written last, since it records the two digests and the two ids that the steps above returned.
  // An earlier failure returns before this point, so a partial run writes no marker. The accounts
  // are moved because nothing uses them afterwards.
  QM_RETURN_IF_ERROR(
      step(setup_program::write_setup_marker(request, std::move(*accounts), *credential_sha256,
                                             *manifest_sha256, *policy_id, *provider_id)));
  return request;
}

}  // namespace quillmere::windows::testing
