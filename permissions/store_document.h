// The grant store document: the one JSON value a store file holds. It is
// written in a fixed pretty form, read back strictly (undeclared members
// skipped, every other deviation refused with a positioned message), and
// streamed in compact form into the digest that binds listing cursors.
//
//   std::string text = document.to_pretty_json();
//   auto again = StoreDocument::from_json(text);  // the same document
//   Sha256 hasher;
//   json::Sha256Sink sink(hasher);
//   document.write_compact_json(sink);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "permissions/grant.h"
#include "permissions/permission_set.h"
#include "permissions/request.h"

namespace quillmere::permissions {

// The version of every document this system writes.
inline constexpr std::uint32_t kStoreSchemaVersion = 2;

// One persisted grant with the identity of the request it answers.
struct StoredGrant {
  std::string request_digest;
  std::string tool_id;
  std::string tool_version;
  std::string manifest_digest;
  std::string config_digest;
  TargetPlatform platform = TargetPlatform::Windows;
  std::string architecture;
  // As read: in file order, repeats included.
  PermissionSet approved;
  ApprovalPersistence scope = ApprovalPersistence::Persistent;
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at = 0;

  friend bool operator==(const StoredGrant&, const StoredGrant&) = default;
};

// Only the canonical form of an identity keys a grant: 64 hexadecimal digits
// that encode back to themselves, that is lower-case ones.
bool is_canonical_grant_key(std::string_view key);

struct StoreDocument {
  std::uint32_t schema_version = kStoreSchemaVersion;
  // Keyed by the lower-case hex GrantId; byte order of the keys.
  std::map<std::string, StoredGrant> grants;

  // The file's text; cannot fail.
  std::string to_pretty_json() const;
  // The compact text, fed piece by piece to the sink.
  void write_compact_json(json::Sink& sink) const;
  // The document, or the reader's message ending in " at line L column C".
  static Result<StoreDocument, std::string> from_json(std::string_view bytes);
  // As above; `keys_hold` is set to whether every grant entry read was keyed
  // by its own request digest in canonical form. A document for which it is
  // false may still hold only such entries (a repeated key keeps the later).
  static Result<StoreDocument, std::string> from_json(std::string_view bytes, bool& keys_hold);

  friend bool operator==(const StoreDocument&, const StoreDocument&) = default;
};

}  // namespace quillmere::permissions
