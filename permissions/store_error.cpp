#include "permissions/store_error.h"

#include <array>
#include <utility>

#include "base/quote.h"

namespace quillmere::permissions {
namespace {

using Kind = PermissionStoreError::Kind;

constexpr std::string_view kTexts[] = {QM_PERMISSION_STORE_ERROR_KINDS(QM_KIND_TEXT)};

PermissionStoreError with_message(Kind kind, std::string message) {
  PermissionStoreError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

PermissionStoreError with_cause(Kind kind, win32::OsError cause) {
  PermissionStoreError error;
  error.kind = kind;
  error.os_error = std::move(cause);
  return error;
}

}  // namespace

PermissionStoreError PermissionStoreError::path_not_absolute(NativeString path) {
  PermissionStoreError error;
  error.kind = Kind::PathNotAbsolute;
  error.path = std::move(path);
  return error;
}

PermissionStoreError PermissionStoreError::read(std::string message) {
  return with_message(Kind::Read, std::move(message));
}

PermissionStoreError PermissionStoreError::read(win32::OsError cause) {
  return with_cause(Kind::Read, std::move(cause));
}

PermissionStoreError PermissionStoreError::invalid_store(std::string detail) {
  return with_message(Kind::InvalidStore, std::move(detail));
}

PermissionStoreError PermissionStoreError::unsupported_schema_version(std::uint32_t version) {
  PermissionStoreError error;
  error.kind = Kind::UnsupportedSchemaVersion;
  error.version = version;
  return error;
}

PermissionStoreError PermissionStoreError::write(std::string message) {
  return with_message(Kind::Write, std::move(message));
}

PermissionStoreError PermissionStoreError::write(win32::OsError cause) {
  return with_cause(Kind::Write, std::move(cause));
}

PermissionStoreError PermissionStoreError::invalid_page_size(std::uint64_t page_size,
                                                             std::uint64_t maximum) {
  PermissionStoreError error;
  error.kind = Kind::InvalidPageSize;
  error.page_size = page_size;
  error.maximum = maximum;
  return error;
}

PermissionStoreError PermissionStoreError::lock_failed(win32::OsError cause) {
  return with_cause(Kind::LockFailed, std::move(cause));
}

PermissionStoreError PermissionStoreError::of(Kind kind) {
  PermissionStoreError error;
  error.kind = kind;
  return error;
}

std::optional<win32::DWORD> PermissionStoreError::os_code() const {
  if (!os_error) return std::nullopt;
  return os_error->code;
}

std::string PermissionStoreError::display() const {
  std::string_view text = kTexts[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::PathNotAbsolute:
      return fill(text, {path.display()});
    case Kind::Read:
    case Kind::Write:
    case Kind::LockFailed:
      return fill(text, {io_text()});
    case Kind::InvalidStore:
      return fill(text, {message});
    case Kind::UnsupportedSchemaVersion:
      return fill(text, {std::to_string(version)});
    case Kind::InvalidPageSize:
      return fill(text, {std::to_string(page_size), std::to_string(maximum)});
    default:
      return std::string(text);
  }
}

}  // namespace quillmere::permissions
