// The errors of the permission model (records, texts, grants) and of the
// launch adapter that derives a request from a launch plan and lowers an
// approved grant into the launch policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error_list.h"
#include "config/schema.h"

namespace quillmere::permissions {

// The kinds of PermissionModelError, one row each: name and message; a
// kind's code is its position.
#define QM_PERMISSION_MODEL_ERROR_KINDS(X)                                   \
  X(InvalidCapability, "invalid capability: {}")                             \
  X(InvalidText, "invalid {}")                                               \
  X(InvalidDigest, "invalid {}")                                             \
  X(InvalidGrantId, "invalid grant id")                                      \
  X(InvalidScope, "invalid permission scope: {}")                            \
  X(GrantExceedsRequest, "permission grant exceeds the request")             \
  X(InvalidExpiration, "grant expiration must be a non-zero Unix timestamp") \
  X(InvalidApprovalTimeout, "approval timeout must be greater than zero")

struct PermissionModelError {
  enum class Kind : std::uint8_t { QM_PERMISSION_MODEL_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  static constexpr std::size_t kKindCount = 0 QM_PERMISSION_MODEL_ERROR_KINDS(QM_KIND_COUNT);

  Kind kind = Kind::InvalidGrantId;
  // The message of InvalidCapability, the field label of InvalidText and
  // InvalidDigest, the rejected text of InvalidScope.
  std::string text;

  static PermissionModelError invalid_capability(std::string message) {
    return {Kind::InvalidCapability, std::move(message)};
  }
  static PermissionModelError invalid_text(std::string label) {
    return {Kind::InvalidText, std::move(label)};
  }
  static PermissionModelError invalid_digest(std::string label) {
    return {Kind::InvalidDigest, std::move(label)};
  }
  static PermissionModelError invalid_grant_id() { return {Kind::InvalidGrantId, {}}; }
  static PermissionModelError invalid_scope(std::string text) {
    return {Kind::InvalidScope, std::move(text)};
  }
  static PermissionModelError grant_exceeds_request() { return {Kind::GrantExceedsRequest, {}}; }
  static PermissionModelError invalid_expiration() { return {Kind::InvalidExpiration, {}}; }
  static PermissionModelError invalid_approval_timeout() {
    return {Kind::InvalidApprovalTimeout, {}};
  }

  // 0 to 7, in variant order.
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }
  std::string display() const;

  friend bool operator==(const PermissionModelError&, const PermissionModelError&) = default;
};

// The messages of InvalidCapability.
inline constexpr std::string_view kInvalidFilesystemPath =
    "filesystem path must be non-empty and NUL-free";
inline constexpr std::string_view kInvalidNetworkEndpoint =
    "network endpoint must be non-empty and NUL-free";
inline constexpr std::string_view kInvalidProgram = "program must be non-empty and NUL-free";

// The host platform a launch adapter does not support.
struct UnsupportedHostPlatform {
  std::string display() const { return "unsupported host platform"; }
  friend bool operator==(const UnsupportedHostPlatform&, const UnsupportedHostPlatform&) = default;
};

// The kinds of LaunchAdapterError, one row each: name and message.
#define QM_LAUNCH_ADAPTER_ERROR_KINDS(X)                                           \
  X(InvalidRequest, "invalid permission request: {}")                              \
  X(GrantMismatch, "permission grant does not match the preflight request")        \
  X(GrantExpired, "permission grant has expired")                                  \
  X(ApprovalTimedOut, "permission approval timed out")                             \
  X(UnsupportedMode, "permission mode {} is not supported by this launch adapter") \
  X(PartialGrant, "partial permission grants are not supported for this launch")   \
  X(UnsafeLowering, "approved permission subset cannot be lowered safely: {}")     \
  X(UnsupportedPlatform, "unsupported platform: {}")

struct LaunchAdapterError {
  enum class Kind : std::uint8_t { QM_LAUNCH_ADAPTER_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::GrantMismatch;
  PermissionModelError model;                                      // InvalidRequest
  config::PermissionMode mode = config::PermissionMode::Disabled;  // UnsupportedMode
  std::string message;                                             // UnsafeLowering
  UnsupportedHostPlatform platform;                                // UnsupportedPlatform

  static LaunchAdapterError invalid_request(PermissionModelError model) {
    LaunchAdapterError error = of(Kind::InvalidRequest);
    error.model = std::move(model);
    return error;
  }
  static LaunchAdapterError grant_mismatch() { return of(Kind::GrantMismatch); }
  static LaunchAdapterError grant_expired() { return of(Kind::GrantExpired); }
  static LaunchAdapterError approval_timed_out() { return of(Kind::ApprovalTimedOut); }
  static LaunchAdapterError unsupported_mode(config::PermissionMode mode) {
    LaunchAdapterError error = of(Kind::UnsupportedMode);
    error.mode = mode;
    return error;
  }
  static LaunchAdapterError partial_grant() { return of(Kind::PartialGrant); }
  static LaunchAdapterError unsafe_lowering(std::string message) {
    LaunchAdapterError error = of(Kind::UnsafeLowering);
    error.message = std::move(message);
    return error;
  }
  static LaunchAdapterError unsupported_platform(UnsupportedHostPlatform platform = {}) {
    LaunchAdapterError error = of(Kind::UnsupportedPlatform);
    error.platform = platform;
    return error;
  }

  // The model error's code for InvalidRequest (0 to 7), then 8 to 14.
  std::uint8_t code() const;
  std::string display() const;

  friend bool operator==(const LaunchAdapterError&, const LaunchAdapterError&) = default;

 private:
  static LaunchAdapterError of(Kind kind) {
    LaunchAdapterError error;
    error.kind = kind;
    return error;
  }
};

// The message of UnsafeLowering for an unrestricted filesystem without both markers.
inline constexpr std::string_view kUnrestrictedNeedsFullGrant =
    "unrestricted filesystem access requires an explicit full grant";

}  // namespace quillmere::permissions
