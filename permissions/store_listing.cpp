#include "permissions/store_listing.h"

#include <mutex>
#include <optional>

#include "permissions/store.h"

namespace quillmere::permissions {
namespace {

using Kind = PermissionStoreError::Kind;

GrantListEntry entry_of(GrantId id, const StoredGrant& grant) {
  GrantListEntry entry;
  entry.id = id;
  entry.tool_id = grant.tool_id;
  entry.tool_version = grant.tool_version;
  entry.architecture = grant.architecture;
  entry.platform = grant.platform;
  entry.scope = grant.scope;
  entry.expires_at = grant.expires_at;
  entry.issued_at = grant.issued_at;
  return entry;
}

// The snapshot digest of the store text this process listed last. A loaded
// document is a function of the file's bytes alone, so bytes equal to those
// have that digest: paging through unchanged content digests it once, while
// any change of the file, down to a byte, is digested afresh.
class RememberedSnapshot {
 public:
  Sha256Digest of(std::string&& bytes, const StoreDocument& document) {
    {
      std::lock_guard hold(mutex_);
      if (known_ && bytes == bytes_) return digest_;
    }
    Sha256Digest digest = snapshot_digest(document);
    std::lock_guard hold(mutex_);
    bytes_ = std::move(bytes);
    digest_ = digest;
    known_ = true;
    return digest;
  }

 private:
  std::mutex mutex_;
  bool known_ = false;
  std::string bytes_;
  Sha256Digest digest_{};
};

RememberedSnapshot& remembered_snapshot() {
  static RememberedSnapshot* remembered = new RememberedSnapshot;
  return *remembered;
}

}  // namespace

std::string GrantPageCursor::to_token() const {
  return "v1." + fmt_digest_hex(snapshot) + "." + after.to_hex();
}

Result<GrantPageCursor, PermissionStoreError> GrantPageCursor::from_token(std::string_view token) {
  auto invalid = [] { return Err(PermissionStoreError::of(Kind::InvalidCursor)); };
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return invalid();
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return invalid();
  }
  if (token.substr(0, first) != "v1") return invalid();
  GrantPageCursor cursor;
  if (!decode_hex(token.substr(first + 1, second - first - 1), cursor.snapshot) ||
      !decode_hex(token.substr(second + 1), cursor.after.bytes)) {
    return invalid();
  }
  return cursor;
}

Result<GrantPageRequest, PermissionStoreError> validate_page_size(
    std::uint64_t page_size, std::optional<GrantPageCursor> cursor) {
  if (page_size == 0 || page_size > kMaxGrantPageSize) {
    return Err(PermissionStoreError::invalid_page_size(page_size, kMaxGrantPageSize));
  }
  return GrantPageRequest(page_size, std::move(cursor));
}

Sha256Digest snapshot_digest(const StoreDocument& document) {
  Sha256 hasher;
  json::Sha256Sink sink(hasher);
  document.write_compact_json(sink);
  return hasher.finish();
}

Result<GrantListPage, PermissionStoreError> PermissionStore::list_page(
    const GrantPageRequest& request, const LockWait& wait) const {
  auto present = store_file_present(path_);
  if (!present) return Err(PermissionStoreError::read(win32::OsError::of(present.error())));
  StoreDocument document;
  std::string bytes;
  if (*present) {
    LoadedStore loaded;
    {
      QM_ASSIGN_OR_RETURN(StoreLockGuard guard, lock(path_, wait));
      QM_ASSIGN_OR_RETURN(loaded, load_store_file(path_));
    }
    bytes = std::move(loaded.bytes);
    document = std::move(loaded.document);
  }
  // Digested only where a cursor is given or made: a listing that fits one
  // page never pays for it.
  std::optional<Sha256Digest> digest;
  auto snapshot = [&]() -> const Sha256Digest& {
    if (!digest) {
      digest = *present ? remembered_snapshot().of(std::move(bytes), document)
                        : snapshot_digest(document);
    }
    return *digest;
  };
  const std::optional<GrantPageCursor>& cursor = request.cursor();
  if (cursor && cursor->snapshot != snapshot())
    return Err(PermissionStoreError::of(Kind::SnapshotExpired));

  GrantListPage page;
  page.entries.reserve(request.page_size());
  // The loaded keys are canonical lower-case hex, whose text order is the
  // byte order of the identities: the walk starts after the cursor's.
  auto entry =
      cursor ? document.grants.upper_bound(cursor->after.to_hex()) : document.grants.begin();
  for (; entry != document.grants.end(); ++entry) {
    if (page.entries.size() == request.page_size()) {
      page.next = GrantPageCursor{snapshot(), page.entries.back().id};
      break;
    }
    auto id = GrantId::from_hex(entry->first);
    if (!id) return Err(PermissionStoreError::of(Kind::InvalidGrantId));
    page.entries.push_back(entry_of(*id, entry->second));
  }
  return page;
}

}  // namespace quillmere::permissions
