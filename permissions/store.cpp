// The record-level operations of the grant store.
#include "permissions/store.h"

#include <algorithm>

namespace quillmere::permissions {
namespace {

using Kind = PermissionStoreError::Kind;

template <class T>
void sort_unique(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// A hand-edited file may list approved entries out of order or twice; the
// grant handed back keeps its set as the permission model does, so that
// comparing it with a request's set means what it says.
PermissionSet normalised(PermissionSet set) {
  sort_unique(set.filesystem);
  sort_unique(set.network);
  sort_unique(set.child_processes);
  return set;
}

PermissionGrant rebuild_grant(const StoredGrant& stored) {
  PermissionGrant grant;
  grant.request_digest = stored.request_digest;
  grant.approved = normalised(stored.approved);
  grant.scope = stored.scope;
  grant.expires_at = stored.expires_at;
  grant.issued_at = stored.issued_at;
  return grant;
}

bool same_identity(const StoredGrant& stored, const PermissionRequest& request) {
  return stored.tool_id == request.tool_id() && stored.tool_version == request.tool_version() &&
         stored.manifest_digest == request.manifest_digest() &&
         stored.config_digest == request.config_digest() && stored.platform == request.platform() &&
         stored.architecture == request.architecture();
}

// The presence test of the writers: only not-found means absent, and a
// store that cannot be looked at is not replaced or reported as empty.
Result<bool, PermissionStoreError> present_for_write(const NativeString& path) {
  auto present = store_file_present(path);
  if (!present) return Err(PermissionStoreError::write(win32::OsError::of(present.error())));
  return *present;
}

}  // namespace

std::string_view text_of(RevokeOutcome outcome) {
  return outcome == RevokeOutcome::Revoked ? "revoked" : "not-found";
}

Result<std::optional<PermissionGrant>, PermissionStoreError> PermissionStore::get(
    const PermissionRequest& request, const Clock& clock, const LockWait& wait) const {
  auto present = store_file_present(path_);
  if (!present) return Err(PermissionStoreError::read(win32::OsError::of(present.error())));
  if (!*present) return std::optional<PermissionGrant>();
  StoreDocument document;
  {
    QM_ASSIGN_OR_RETURN(StoreLockGuard guard, lock(path_, wait));
    QM_ASSIGN_OR_RETURN(document, load_document(path_));
  }
  // The request's digest is its identity: the key and the digest are one text.
  std::string digest = request.digest_hex();
  auto entry = document.grants.find(digest);
  if (entry == document.grants.end()) return std::optional<PermissionGrant>();
  const StoredGrant& stored = entry->second;
  if (stored.request_digest != digest || !same_identity(stored, request) ||
      stored.scope != ApprovalPersistence::Persistent) {
    return std::optional<PermissionGrant>();
  }
  PermissionGrant grant = rebuild_grant(stored);
  if (!grant.validate_for_request(request) || grant.is_expired_at(clock.unix_seconds())) {
    return std::optional<PermissionGrant>();
  }
  return std::optional<PermissionGrant>(std::move(grant));
}

Result<void, PermissionStoreError> PermissionStore::put(const PermissionGrant& grant,
                                                        const PermissionRequest& request,
                                                        const LockWait& wait) const {
  if (!grant.validate_for_request(request)) {
    return Err(PermissionStoreError::of(Kind::RequestMismatch));
  }
  if (grant.scope != ApprovalPersistence::Persistent) {
    return Err(PermissionStoreError::of(Kind::NotPersistent));
  }
  QM_ASSIGN_OR_RETURN(StoreLockGuard guard, lock(path_, wait));
  StoreDocument document;
  {
    // The file's bytes go before the new text is rendered: holding both
    // doubles what a large store's write asks of the heap.
    QM_ASSIGN_OR_RETURN(std::optional<LoadedStore> loaded, load_store_file_if_present(path_));
    if (loaded) document = std::move(loaded->document);
  }
  StoredGrant stored;
  stored.request_digest = grant.request_digest;
  stored.tool_id = request.tool_id();
  stored.tool_version = request.tool_version();
  stored.manifest_digest = request.manifest_digest();
  stored.config_digest = request.config_digest();
  stored.platform = request.platform();
  stored.architecture = request.architecture();
  stored.approved = grant.approved;
  stored.scope = ApprovalPersistence::Persistent;
  stored.expires_at = grant.expires_at;
  stored.issued_at = grant.issued_at;
  document.grants.insert_or_assign(request.grant_id().to_hex(), std::move(stored));
  return write_document(path_, document);
}

Result<RevokeOutcome, PermissionStoreError> PermissionStore::revoke(const GrantId& id,
                                                                    const LockWait& wait) const {
  QM_ASSIGN_OR_RETURN(bool present, present_for_write(path_));
  if (!present) return RevokeOutcome::NotFound;
  QM_ASSIGN_OR_RETURN(StoreLockGuard guard, lock(path_, wait));
  QM_ASSIGN_OR_RETURN(StoreDocument document, load_document(path_));
  if (document.grants.erase(id.to_hex()) == 0) return RevokeOutcome::NotFound;
  QM_RETURN_IF_ERROR(write_document(path_, document));
  return RevokeOutcome::Revoked;
}

Result<void, PermissionStoreError> PermissionStore::revoke_all(const LockWait& wait) const {
  QM_ASSIGN_OR_RETURN(bool present, present_for_write(path_));
  if (!present) return {};
  QM_ASSIGN_OR_RETURN(StoreLockGuard guard, lock(path_, wait));
  QM_ASSIGN_OR_RETURN(StoreDocument document, load_document(path_));
  document.grants.clear();
  return write_document(path_, document);
}

}  // namespace quillmere::permissions
