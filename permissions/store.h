// The persistent grant store: one host-owned JSON file of persistent grants,
// beside its lock file, every file owner-only. A handle holds only the path;
// each operation loads the file afresh under the store's lock, and writers
// replace it whole through a temporary file, so concurrent hosts in any
// number of processes never lose each other's changes.
//
//   QM_ASSIGN_OR_RETURN(auto store,
//   PermissionStore::open(NativeString("C:\\Users\\me\\grants.json")));
//   QM_RETURN_IF_ERROR(store.put(grant, request));
//   QM_ASSIGN_OR_RETURN(std::optional<PermissionGrant> found, store.get(request));
//   QM_ASSIGN_OR_RETURN(RevokeOutcome outcome, store.revoke(request.grant_id()));
//
// Every operation that takes the lock waits for it as its LockWait says
// (store_files.h): by default until the lock is free.
#pragma once

#include <optional>

#include "base/native_string.h"
#include "base/result.h"
#include "permissions/clock.h"
#include "permissions/grant.h"
#include "permissions/grant_id.h"
#include "permissions/request.h"
#include "permissions/store_document.h"
#include "permissions/store_error.h"
#include "permissions/store_files.h"
#include "permissions/store_listing.h"

namespace quillmere::permissions {

enum class RevokeOutcome { Revoked, NotFound };

// "revoked", "not-found".
std::string_view text_of(RevokeOutcome outcome);

class PermissionStore {
 public:
  // Refuses a path that is not absolute; loads a present store file once
  // (without the lock) so that a broken one is reported now. Creates nothing.
  static Result<PermissionStore, PermissionStoreError> open(NativeString path);

  // The path as the host gave it.
  const NativeString& path() const { return path_; }

  // The stored grant for exactly this request: same key, digest, identity and
  // scope Persistent, applying to the request and not expired at `clock`'s
  // now; otherwise nothing (never an error for such an entry).
  Result<std::optional<PermissionGrant>, PermissionStoreError> get(
      const PermissionRequest& request, const Clock& clock = system_clock(),
      const LockWait& wait = {}) const;
  // Stores a persistent grant of the request under its key, replacing any
  // entry there. Expiry is not checked.
  Result<void, PermissionStoreError> put(const PermissionGrant& grant,
                                         const PermissionRequest& request,
                                         const LockWait& wait = {}) const;
  Result<RevokeOutcome, PermissionStoreError> revoke(const GrantId& id,
                                                     const LockWait& wait = {}) const;
  // Empties the store, keeping its file.
  Result<void, PermissionStoreError> revoke_all(const LockWait& wait = {}) const;
  // One page of grant metadata in identity order (store_listing.cpp).
  Result<GrantListPage, PermissionStoreError> list_page(const GrantPageRequest& request,
                                                        const LockWait& wait = {}) const;

  // The file steps the operations are made of. The caller of load_document
  // and write_document holds the lock (open loads without it). Each opens
  // the store's files without following a link and checks the DACL of the
  // handle it uses.
  static Result<StoreLockGuard, PermissionStoreError> lock(const NativeString& path,
                                                           const LockWait& wait = {});
  static Result<StoreDocument, PermissionStoreError> load_document(const NativeString& path);
  static Result<void, PermissionStoreError> write_document(const NativeString& path,
                                                           const StoreDocument& document);

 private:
  explicit PermissionStore(NativeString path) : path_(std::move(path)) {}

  NativeString path_;
};

}  // namespace quillmere::permissions
