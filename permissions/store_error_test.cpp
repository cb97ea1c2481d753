#include "permissions/store_error.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "permissions/store_files.h"

namespace quillmere::permissions {
namespace {

using E = PermissionStoreError;
using Kind = E::Kind;

// Every kind renders its text with each payload in its place; the table names
// every kind, so one added without a row, or a text whose placeholders do not
// match its payload, fails here.
TEST(StoreErrorDisplay, EveryKind) {
  const win32::OsError denied = win32::OsError::of(ERROR_ACCESS_DENIED);
  // The system's message for a code is the layer's to give (its wording
  // differs between systems); the store's own words around it are exact.
  const std::string denied_text = win32::os_error_text(ERROR_ACCESS_DENIED);
  struct Row {
    E error;
    std::string text;
  };
  const std::vector<Row> rows = {
      {E::path_not_absolute(NativeString("a\\b")), "permission store path must be absolute: a\\b"},
      {E::read(denied), "cannot read permission store: " + denied_text},
      {E::read(std::string(kStoreFileIsLink)),
       "cannot read permission store: permission store file is a link or other reparse point"},
      {E::invalid_store("y"), "invalid permission store: y"},
      {E::unsupported_schema_version(4294967295u),
       "unsupported permission store schema version 4294967295"},
      {E::of(Kind::LockPoisoned), "permission store lock is poisoned"},
      {E::of(Kind::RequestMismatch), "permission grant does not match request"},
      {E::of(Kind::NotPersistent), "only persistent grants may be written to the permission store"},
      {E::write(denied), "cannot write permission store: " + denied_text},
      {E::write(std::string(kNotOwnerOnly)),
       "cannot write permission store: permission store must have an owner-only protected DACL"},
      {E::of(Kind::InvalidGrantId), "invalid grant id"},
      {E::of(Kind::GrantNotFound), "permission grant was not found"},
      {E::of(Kind::SnapshotExpired), "permission grant listing snapshot expired"},
      {E::invalid_page_size(0, 1000), "invalid permission grant page size 0; maximum is 1000"},
      {E::of(Kind::InvalidCursor), "invalid permission grant listing cursor"},
      {E::lock_failed(win32::OsError::of(ERROR_CANCELLED)),
       "permission store lock failed: " + win32::os_error_text(ERROR_CANCELLED)},
  };
  std::set<Kind> kinds;
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.text);
    kinds.insert(row.error.kind);
  }
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(Kind::LockFailed) + 1);
}

// The code of an operating-system failure stays testable beside its text.
TEST(StoreErrorDisplay, OperatingSystemCodesAreKept) {
  E error = E::write(win32::OsError::of(ERROR_DISK_FULL));
  EXPECT_EQ(error.os_code(), ERROR_DISK_FULL);
  EXPECT_EQ(error.io_text(), win32::os_error_text(ERROR_DISK_FULL));
  EXPECT_EQ(E::write(std::string(kNotOwnerOnly)).os_code(), std::nullopt);
  EXPECT_NE(E::read(win32::OsError::of(5)), E::read(win32::OsError::of(32)));
}

}  // namespace
}  // namespace quillmere::permissions
