// PermissionStoreError: the one error of every grant store operation, from
// opening a store to listing its pages. Its display texts are the messages
// the host sees (the Python module raises them unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/native_string.h"
#include "win32/os_error.h"

namespace quillmere::permissions {

// The kinds of PermissionStoreError, one row each: name and message.
#define QM_PERMISSION_STORE_ERROR_KINDS(X)                                          \
  X(PathNotAbsolute, "permission store path must be absolute: {}")                  \
  X(Read, "cannot read permission store: {}")                                       \
  X(InvalidStore, "invalid permission store: {}")                                   \
  X(UnsupportedSchemaVersion, "unsupported permission store schema version {}")     \
  X(LockPoisoned, "permission store lock is poisoned")                              \
  X(RequestMismatch, "permission grant does not match request")                     \
  X(NotPersistent, "only persistent grants may be written to the permission store") \
  X(Write, "cannot write permission store: {}")                                     \
  X(InvalidGrantId, "invalid grant id")                                             \
  X(GrantNotFound, "permission grant was not found")                                \
  X(SnapshotExpired, "permission grant listing snapshot expired")                   \
  X(InvalidPageSize, "invalid permission grant page size {}; maximum is {}")        \
  X(InvalidCursor, "invalid permission grant listing cursor")                       \
  X(LockFailed, "permission store lock failed: {}")

struct PermissionStoreError {
  enum class Kind { QM_PERMISSION_STORE_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::InvalidGrantId;
  // PathNotAbsolute: the path as given.
  NativeString path;
  // Read, Write, LockFailed: the I/O error, either an operating-system
  // failure (its code kept with its text) or one of the store's own texts in
  // `message`; InvalidStore: the detail in `message`.
  std::string message;
  std::optional<win32::OsError> os_error;
  std::uint32_t version = 0;    // UnsupportedSchemaVersion
  std::uint64_t page_size = 0;  // InvalidPageSize
  std::uint64_t maximum = 0;    // InvalidPageSize

  static PermissionStoreError path_not_absolute(NativeString path);
  static PermissionStoreError read(std::string message);
  static PermissionStoreError read(win32::OsError cause);
  static PermissionStoreError invalid_store(std::string detail);
  static PermissionStoreError unsupported_schema_version(std::uint32_t version);
  static PermissionStoreError write(std::string message);
  static PermissionStoreError write(win32::OsError cause);
  static PermissionStoreError invalid_page_size(std::uint64_t page_size, std::uint64_t maximum);
  static PermissionStoreError lock_failed(win32::OsError cause);
  // The variants without a payload.
  static PermissionStoreError of(Kind kind);

  // The Windows code of an operating-system failure, if that is the cause.
  std::optional<win32::DWORD> os_code() const;
  // The payload of Read, Write and LockFailed as shown.
  const std::string& io_text() const { return os_error ? os_error->text : message; }

  std::string display() const;
  friend bool operator==(const PermissionStoreError&, const PermissionStoreError&) = default;
};

}  // namespace quillmere::permissions
