#include "windows/bin/windows_setup/setup_marker.h"

#include <utility>

#include "policy/path_join.h"
#include "windows/bin/windows_setup/durable_write.h"

namespace quillmere::windows::setup_program {

SetupMarker build_setup_marker(const SetupRequest& request, SandboxAccounts& accounts,
                               std::string_view credential_sha256,
                               std::string_view runner_manifest_sha256,
                               std::string_view firewall_policy_id,
                               std::string_view wfp_provider_id) {
  SetupMarker marker;
  marker.owner_sid = request.owner_sid;
  marker.accounts = SetupMarkerAccounts{
      .offline_name = std::move(accounts.offline_name),
      .offline_sid = std::move(accounts.offline_sid),
      .online_name = std::move(accounts.online_name),
      .online_sid = std::move(accounts.online_sid),
      .group_name = std::move(accounts.group_name),
      .group_sid = std::move(accounts.group_sid),
  };
  marker.proxy_ports = request.proxy_ports;
  marker.firewall_policy_id = firewall_policy_id;
  marker.wfp_provider_id = wfp_provider_id;
  marker.setup_helper_sha256 = request.setup_helper_sha256;
  marker.command_runner_sha256 = request.command_runner_sha256;
  marker.runner_manifest_sha256 = runner_manifest_sha256;
  marker.credential_sha256 = credential_sha256;
  return marker;
}

SetupStep<void> write_setup_marker(const SetupRequest& request, SandboxAccounts accounts,
                                   std::string_view credential_sha256,
                                   std::string_view runner_manifest_sha256,
                                   std::string_view firewall_policy_id,
                                   std::string_view wfp_provider_id) {
  // The record is a by-value parameter: its passwords are wiped when this
  // returns, on every path.
  SetupMarker marker =
      build_setup_marker(request, accounts, credential_sha256, runner_manifest_sha256,
                         firewall_policy_id, wfp_provider_id);
  accounts.offline_password.clear();
  accounts.online_password.clear();
  auto bytes = encode_record(marker);
  if (!bytes) {
    return Err(SetupFailure::plain(
        SetupStage::Marker, SetupFailureCode::MarkerSerialize,
        "failed to encode the completed setup marker: " + bytes.error().display()));
  }
  NativeString path =
      policy::join_native_path(request.state_directory, NativeString(kSetupMarkerName));
  return write_protected_file_durably(path, request.owner_sid, ProtectedDescriptor::owner_only(),
                                      *bytes, kSetupMarkerWrite);
}

}  // namespace quillmere::windows::setup_program
