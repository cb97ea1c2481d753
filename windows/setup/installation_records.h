// The records an install leaves for the setup client, the launch and the
// command runner to read back: the setup marker (setup.json), the runner
// manifest (bin\runner-manifest.json) and the protected credentials
// (credentials.json.dpapi). Each is one compact JSON object, its keys in
// declaration order, no trailing line end; the setup program writes them,
// the readers compare what they read with the machine.
//
//   RunnerManifest manifest{.owner_sid = sid, ...};
//   QM_ASSIGN_OR_RETURN(std::string bytes, encode_record(manifest));
//   auto back = json::from_json<RunnerManifest>(bytes);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillmere::windows {

inline constexpr std::uint32_t kInstallationRecordVersion = 1;

struct RunnerManifest {
  std::uint32_t version = kInstallationRecordVersion;
  std::string owner_sid;
  std::string group_name;
  std::string group_sid;
  std::string offline_name;
  std::string offline_sid;
  std::string online_name;
  std::string online_sid;
  std::string command_runner_sha256;

  friend bool operator==(const RunnerManifest&, const RunnerManifest&) = default;
};

struct SetupMarkerAccounts {
  std::string offline_name;
  std::string offline_sid;
  std::string online_name;
  std::string online_sid;
  std::string group_name;
  std::string group_sid;

  friend bool operator==(const SetupMarkerAccounts&, const SetupMarkerAccounts&) = default;
};

struct SetupMarker {
  std::uint32_t version = kInstallationRecordVersion;
  std::string owner_sid;
  SetupMarkerAccounts accounts;
  // In the request's order, neither sorted nor de-duplicated.
  std::vector<std::uint16_t> proxy_ports;
  std::string firewall_policy_id;
  std::string wfp_provider_id;
  std::string setup_helper_sha256;
  std::string command_runner_sha256;
  std::string runner_manifest_sha256;
  std::string credential_sha256;

  friend bool operator==(const SetupMarker&, const SetupMarker&) = default;
};

// Only the passwords are protected, each as its own machine-scope blob,
// written as an array of byte values.
struct ProtectedCredentials {
  std::uint32_t version = kInstallationRecordVersion;
  std::string offline_name;
  std::vector<std::uint8_t> offline_password;
  std::string online_name;
  std::vector<std::uint8_t> online_password;

  friend bool operator==(const ProtectedCredentials&, const ProtectedCredentials&) = default;
};

// The compact bytes of a record, in a buffer that starts at 128 bytes.
json::JsonResult<std::string> encode_record(const RunnerManifest& record);
json::JsonResult<std::string> encode_record(const SetupMarker& record);
json::JsonResult<std::string> encode_record(const ProtectedCredentials& record);

json::JsonResult<RunnerManifest> decode_runner_manifest(std::string_view bytes);
json::JsonResult<SetupMarker> decode_setup_marker(std::string_view bytes);
json::JsonResult<ProtectedCredentials> decode_protected_credentials(std::string_view bytes);

}  // namespace quillmere::windows
