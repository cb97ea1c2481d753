#include "permissions/store_document.h"

#include <array>
#include <utility>

#include "base/hex.h"
#include "base/json_record.h"
#include "base/sha256.h"
#include "permissions/request_json.h"

namespace quillmere::permissions {
namespace {

// The bytes of lower-case hex digits. Every key of every load is tested, so
// the test is a look-up per byte with no branch until the end.
constexpr auto kLowerHexByte = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view(kLowerHexDigits)) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool is_canonical_grant_key(std::string_view key) {
  if (key.size() != 2 * Sha256Digest{}.size()) return false;
  bool all = true;
  for (char c : key) all &= kLowerHexByte[static_cast<unsigned char>(c)];
  return all;
}

constexpr auto json_record(const StoredGrant*) {
  return json::record(
      "StoredGrant", json::member<&StoredGrant::request_digest>("request_digest"),
      json::member<&StoredGrant::tool_id>("tool_id"),
      json::member<&StoredGrant::tool_version>("tool_version"),
      json::member<&StoredGrant::manifest_digest>("manifest_digest"),
      json::member<&StoredGrant::config_digest>("config_digest"),
      json::member<&StoredGrant::platform>("platform"),
      json::member<&StoredGrant::architecture>("architecture"),
      json::member<&StoredGrant::approved>("approved"), json::member<&StoredGrant::scope>("scope"),
      // Written as null when absent; an array form still gives it.
      json::member<&StoredGrant::expires_at>("expires_at", json::Missing::kAbsentInObject),
      json::member<&StoredGrant::issued_at>("issued_at"));
}

// A repeated grant key keeps the later entry; a document without grants has none.
constexpr auto json_record(const StoreDocument*) {
  return json::record("StoreDocument",
                      json::member<&StoreDocument::schema_version>("schema_version"),
                      json::member<&StoreDocument::grants>("grants", json::Missing::kDefault));
}

namespace {

// The grant map as a load reads it: as any map of records (a repeated key
// keeps the later entry), noting whether every entry was keyed by its own
// request digest in canonical form. Each key is tested as its entry is read,
// while its strings are still in the cache: walking a large document again
// afterwards fetches every node back from memory.
struct GrantMapRead {
  std::map<std::string, StoredGrant> grants;
  bool keys_hold = true;
};

json::Status json_read(json::Reader& reader, GrantMapRead& map) {
  map = {};
  return reader.read_map([&](json::Reader& r, std::string&& key) -> json::Status {
    StoredGrant item{};
    QM_RETURN_IF_ERROR(json::read_into(r, item));
    if (map.keys_hold) map.keys_hold = is_canonical_grant_key(key) && key == item.request_digest;
    map.grants.insert_or_assign(std::move(key), std::move(item));
    return {};
  });
}

// Read from a captured value or in place (no load does), the keys are left
// to the caller's walk.
json::Status json_read(const json::Value& value, GrantMapRead& map) {
  map.keys_hold = false;
  return json::read_into(value, map.grants);
}

json::Status json_read(json::InPlace& in, GrantMapRead& map) {
  map.keys_hold = false;
  return json::read_into(in, map.grants);
}

void json_write(json::Writer& writer, const GrantMapRead& map) {
  json::write_value(writer, map.grants);
}

// The document as a load reads it, under the same name and members, so its
// messages are the document's own.
struct StoreDocumentRead {
  std::uint32_t schema_version = kStoreSchemaVersion;
  GrantMapRead grants;
};

constexpr auto json_record(const StoreDocumentRead*) {
  return json::record("StoreDocument",
                      json::member<&StoreDocumentRead::schema_version>("schema_version"),
                      json::member<&StoreDocumentRead::grants>("grants", json::Missing::kDefault));
}

}  // namespace

std::string StoreDocument::to_pretty_json() const {
  return json::to_json(*this, json::Style::kPretty);
}

void StoreDocument::write_compact_json(json::Sink& sink) const { json::write_json(sink, *this); }

Result<StoreDocument, std::string> StoreDocument::from_json(std::string_view bytes) {
  bool keys_hold = false;
  return from_json(bytes, keys_hold);
}

Result<StoreDocument, std::string> StoreDocument::from_json(std::string_view bytes,
                                                            bool& keys_hold) {
  auto document = json::from_json<StoreDocumentRead>(bytes);
  if (!document) return Err(document.error().display());
  keys_hold = document->grants.keys_hold;
  return StoreDocument{.schema_version = document->schema_version,
                       .grants = std::move(document->grants.grants)};
}

}  // namespace quillmere::permissions
