// A permission request: what one launch plan needs, with the identity of the
// tool that asks. It leaves the system as one canonical compact JSON text;
// the SHA-256 of exactly those bytes is its digest, which binds grants to it,
// and the digest bytes are its GrantId.
//
//   QM_ASSIGN_OR_RETURN(auto request, PermissionRequest::from_identity(identity, std::move(set)));
//   request.to_json();     // {"tool_id":"...",...,"capabilities":{...}}
//   request.digest_hex();  // 64 lower-case hex digits
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "base/result.h"
#include "base/sha256.h"
#include "permissions/error.h"
#include "permissions/grant_id.h"
#include "permissions/permission_set.h"

namespace quillmere::permissions {

using TargetPlatform = quillmere::Platform;

// "linux", "macos", "windows".
std::string_view text_of(TargetPlatform platform);

// Who asks; stored unchecked, checked when a request is built from it.
struct ToolIdentity {
  std::string tool_id;
  std::string tool_version;
  std::string manifest_digest;
  std::string config_digest;
  TargetPlatform platform = TargetPlatform::Windows;
  std::string architecture;

  friend bool operator==(const ToolIdentity&, const ToolIdentity&) = default;
};

// The identity checks in their order: tool id, tool version, manifest
// digest, config digest, architecture; the first failure wins.
Result<void, PermissionModelError> check_identity(const ToolIdentity& identity);

// Immutable and always valid: made only by from_identity and make.
class PermissionRequest {
 public:
  // check_identity, and the set taken as it is.
  static Result<PermissionRequest, PermissionModelError> from_identity(ToolIdentity identity,
                                                                       PermissionSet capabilities);
  // Completes the plan's request with the launch's program (checked first),
  // then checks the identity again. Defined in launch_plan.cpp.
  static Result<PreflightPlan, PermissionModelError> make(PreflightPlan plan,
                                                          std::string_view program);

  const std::string& tool_id() const { return identity_.tool_id; }
  const std::string& tool_version() const { return identity_.tool_version; }
  const std::string& manifest_digest() const { return identity_.manifest_digest; }
  const std::string& config_digest() const { return identity_.config_digest; }
  TargetPlatform platform() const { return identity_.platform; }
  const std::string& architecture() const { return identity_.architecture; }
  const ToolIdentity& identity() const { return identity_; }
  const PermissionSet& capabilities() const { return capabilities_; }

  // The canonical compact JSON; cannot fail.
  std::string to_json() const;
  // SHA-256 of the JSON, taken once when the request is made: every lookup
  // and binding of a grant asks for it.
  const Sha256Digest& digest() const { return digest_; }
  std::string digest_hex() const;
  GrantId grant_id() const { return GrantId{digest()}; }

  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;

 private:
  PermissionRequest(ToolIdentity identity, PermissionSet capabilities)
      : identity_(std::move(identity)), capabilities_(std::move(capabilities)) {
    digest_ = compute_digest();
  }
  // Streamed into the hasher without building the text.
  Sha256Digest compute_digest() const;

  ToolIdentity identity_;
  PermissionSet capabilities_;
  Sha256Digest digest_{};
};

}  // namespace quillmere::permissions
