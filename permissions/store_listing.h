// Paged listing of a grant store: bounded pages of grant metadata in
// identity order, with a cursor bound to a digest of the store's content, so
// a page after a change is refused instead of skipping or repeating grants.
//
//   QM_ASSIGN_OR_RETURN(auto request, validate_page_size(50, std::nullopt));
//   QM_ASSIGN_OR_RETURN(GrantListPage page, store.list_page(request));
//   if (page.next) { QM_ASSIGN_OR_RETURN(request, validate_page_size(50, page.next)); }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "permissions/grant.h"
#include "permissions/grant_id.h"
#include "permissions/request.h"
#include "permissions/store_document.h"
#include "permissions/store_error.h"

namespace quillmere::permissions {

inline constexpr std::uint64_t kMaxGrantPageSize = 1000;

struct GrantPageCursor {
  // The snapshot digest of the content the cursor belongs to.
  Sha256Digest snapshot{};
  // The last identity of the page that made the cursor.
  GrantId after;

  // "v1.<snapshot hex>.<after hex>", 132 characters.
  std::string to_token() const;
  // Three dot-separated parts: "v1" and two groups of 64 hex digits in either
  // case; anything else is InvalidCursor.
  static Result<GrantPageCursor, PermissionStoreError> from_token(std::string_view token);

  friend bool operator==(const GrantPageCursor&, const GrantPageCursor&) = default;
};

// A page size from 1 to 1000 and an optional cursor; made by validate_page_size.
class GrantPageRequest {
 public:
  std::uint64_t page_size() const { return page_size_; }
  const std::optional<GrantPageCursor>& cursor() const { return cursor_; }

 private:
  friend Result<GrantPageRequest, PermissionStoreError> validate_page_size(
      std::uint64_t page_size, std::optional<GrantPageCursor> cursor);
  GrantPageRequest(std::uint64_t page_size, std::optional<GrantPageCursor> cursor)
      : page_size_(page_size), cursor_(std::move(cursor)) {}

  std::uint64_t page_size_;
  std::optional<GrantPageCursor> cursor_;
};

Result<GrantPageRequest, PermissionStoreError> validate_page_size(
    std::uint64_t page_size, std::optional<GrantPageCursor> cursor);

// What a listing shows of one grant: no capabilities and no digest but its identity.
struct GrantListEntry {
  GrantId id;
  std::string tool_id;
  std::string tool_version;
  std::string architecture;
  TargetPlatform platform = TargetPlatform::Windows;
  ApprovalPersistence scope = ApprovalPersistence::Persistent;
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at = 0;

  friend bool operator==(const GrantListEntry&, const GrantListEntry&) = default;
};

struct GrantListPage {
  std::vector<GrantListEntry> entries;
  // Present when a qualifying entry lies beyond this full page.
  std::optional<GrantPageCursor> next;
};

// SHA-256 of the document's compact text: formatting and undeclared members
// of the file do not change it, any stored value does.
Sha256Digest snapshot_digest(const StoreDocument& document);

}  // namespace quillmere::permissions
