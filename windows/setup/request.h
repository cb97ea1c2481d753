// The setup request: the one message the setup client sends the setup
// program, written as request.json (compact JSON, the keys in declaration
// order, no white space, no line end). One table of members drives both the
// client's writer and the program's strict reader.
//
//   SetupRequest request{.operation = SetupOperation::Install, .owner_sid = sid, ...};
//   request.proxy_ports = to_vector(derive_proxy_ports(request.state_directory));
//   QM_ASSIGN_OR_RETURN(std::string bytes, request.to_json());
//   auto back = SetupRequest::from_json(bytes);  // the program's side
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_names.h"
#include "base/json.h"
#include "base/native_string.h"

namespace quillmere::windows {

enum class SetupOperation : std::uint8_t { Install, Uninstall };
QM_ENUM_NAMES(SetupOperation, "install", "uninstall")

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
  // One JSON value (an object, or an array of the eight values in member
  // order) and nothing after it but white space. Every member is required,
  // a repeated one is refused, an unknown one skipped. Nothing is checked
  // beyond the types: the program checks the version and the boundary.
  static json::JsonResult<SetupRequest> from_json(std::string_view bytes);

  friend bool operator==(const SetupRequest&, const SetupRequest&) = default;
};

}  // namespace quillmere::windows
