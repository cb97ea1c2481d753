// PermissionStoreError: the one error of every grant store operation, from
// opening a store to listing its pages. Its display texts are the messages
// the host sees (the Python module raises them unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/native_string.h"

namespace quillmere::permissions {

struct PermissionStoreError {
  enum class Kind {
    PathNotAbsolute,
    Read,
    InvalidStore,
    UnsupportedSchemaVersion,
    LockPoisoned,
    RequestMismatch,
    NotPersistent,
    Write,
    InvalidGrantId,
    GrantNotFound,
    SnapshotExpired,
    InvalidPageSize,
    InvalidCursor,
    LockFailed,
  };

  Kind kind = Kind::InvalidGrantId;
  // PathNotAbsolute: the path as given.
  NativeString path;
  // Read, Write, LockFailed: the I/O error's text; InvalidStore: the detail.
  std::string message;
  std::uint32_t version = 0;     // UnsupportedSchemaVersion
  std::uint64_t page_size = 0;   // InvalidPageSize
  std::uint64_t maximum = 0;     // InvalidPageSize

  static PermissionStoreError path_not_absolute(NativeString path);
  static PermissionStoreError read(std::string io_error);
  static PermissionStoreError invalid_store(std::string detail);
  static PermissionStoreError unsupported_schema_version(std::uint32_t version);
  static PermissionStoreError write(std::string io_error);
  static PermissionStoreError invalid_page_size(std::uint64_t page_size, std::uint64_t maximum);
  static PermissionStoreError lock_failed(std::string system_error);
  // The variants without a payload.
  static PermissionStoreError of(Kind kind);

  std::string display() const;
  friend bool operator==(const PermissionStoreError&, const PermissionStoreError&) = default;
};

}  // namespace quillmere::permissions
