// The setup request: the one message the setup client sends the setup
// program, written as request.json (compact JSON, the keys in declaration
// order, no white space, no line end).
//
//   SetupRequest request{.operation = SetupOperation::Install, .owner_sid = sid, ...};
//   request.proxy_ports = to_vector(derive_proxy_ports(request.state_directory));
//   QM_ASSIGN_OR_RETURN(std::string bytes, request.to_json());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/native_string.h"

namespace quillmere::windows {

enum class SetupOperation : std::uint8_t { Install, Uninstall };

// "install" or "uninstall".
std::string_view json_name(SetupOperation operation);

inline constexpr std::uint32_t kSetupProtocolVersion = 1;
// The setup program refuses a larger request.
inline constexpr std::uint64_t kMaxSetupRequestBytes = 1048576;

struct SetupRequest {
  std::uint32_t version = kSetupProtocolVersion;
  SetupOperation operation = SetupOperation::Install;
  std::string owner_sid;
  // As resolved, not normalised: the program derives the same ports from it.
  NativeString state_directory;
  std::string setup_helper_sha256;
  // The final path of the pinned runner (\\?\C:\...).
  NativeString command_runner_source;
  std::string command_runner_sha256;
  std::vector<std::uint16_t> proxy_ports;

  // The bytes of request.json. A path holding an unpaired surrogate cannot be
  // written: "path contains invalid UTF-8 characters".
  json::JsonResult<std::string> to_json() const;

  friend bool operator==(const SetupRequest&, const SetupRequest&) = default;
};

}  // namespace quillmere::windows
