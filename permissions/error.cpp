/*
 * Turns permission errors into display text and numeric codes; a launch error that wraps a model
 * error passes on its code and embeds its text.
 */
#include "permissions/error.h"

#include "base/quote.h"

namespace quillmere::permissions {
namespace {

// Expanded from the same rows as Kind, so a kind's value indexes its text.
constexpr std::string_view kModelTexts[] = {QM_PERMISSION_MODEL_ERROR_KINDS(QM_KIND_TEXT)};
constexpr std::string_view kAdapterTexts[] = {QM_LAUNCH_ADAPTER_ERROR_KINDS(QM_KIND_TEXT)};

}  // namespace

std::string PermissionModelError::display() const {
  return fill(kModelTexts[static_cast<int>(kind)], {text});
}

std::uint8_t LaunchAdapterError::code() const {
  if (kind == Kind::InvalidRequest) return model.code();
  // After the model's codes, which InvalidRequest (the first kind) stands for.
  return static_cast<std::uint8_t>(PermissionModelError::kKindCount - 1 + static_cast<int>(kind));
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
    // These texts have no {} to fill; a new kind with one needs its own case.
    default:
      return std::string(format);
  }
}

}  // namespace quillmere::permissions
