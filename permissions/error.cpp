#include "permissions/error.h"

#include "base/quote.h"

namespace quillmere::permissions {
namespace {

// In the order of PermissionModelError::Kind.
constexpr std::string_view kModelTexts[] = {
    "invalid capability: {}",
    "invalid {}",
    "invalid {}",
    "invalid grant id",
    "invalid permission scope: {}",
    "permission grant exceeds the request",
    "grant expiration must be a non-zero Unix timestamp",
    "approval timeout must be greater than zero",
};

// In the order of LaunchAdapterError::Kind.
constexpr std::string_view kAdapterTexts[] = {
    "invalid permission request: {}",
    "permission grant does not match the preflight request",
    "permission grant has expired",
    "permission approval timed out",
    "permission mode {} is not supported by this launch adapter",
    "partial permission grants are not supported for this launch",
    "approved permission subset cannot be lowered safely: {}",
    "unsupported platform: {}",
};

}  // namespace

std::string PermissionModelError::display() const {
  return fill(kModelTexts[static_cast<int>(kind)], {text});
}

std::uint8_t LaunchAdapterError::code() const {
  if (kind == Kind::InvalidRequest) return model.code();
  return static_cast<std::uint8_t>(7 + static_cast<int>(kind));
}

std::string LaunchAdapterError::display() const {
  std::string_view format = kAdapterTexts[static_cast<int>(kind)];
  switch (kind) {
    case Kind::InvalidRequest:
      return fill(format, {model.display()});
    case Kind::UnsupportedMode:
      return fill(format, {config::variant_name(mode)});
    case Kind::UnsafeLowering:
      return fill(format, {message});
    case Kind::UnsupportedPlatform:
      return fill(format, {platform.display()});
    default:
      return std::string(format);
  }
}

}  // namespace quillmere::permissions
