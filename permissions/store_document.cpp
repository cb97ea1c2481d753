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

// Where the grant map's reading notes whether its keys hold; set only while
// a caller of from_json asks.
thread_local bool* t_keys_hold = nullptr;

}  // namespace

bool is_canonical_grant_key(std::string_view key) {
  if (key.size() != 2 * Sha256Digest{}.size()) return false;
  bool all = true;
  for (char c : key) all &= kLowerHexByte[static_cast<unsigned char>(c)];
  return all;
}

// The grant map, read as any map of records is (a repeated key keeps the
// later entry). Each entry's key is tested as it is read, while its strings
// are still in the cache: walking a large document again afterwards fetches
// every node back from memory.
json::Status json_read(json::Reader& reader, std::map<std::string, StoredGrant>& grants) {
  grants.clear();
  bool* keys_hold = t_keys_hold;
  return reader.read_map([&](json::Reader& r, std::string&& key) -> json::Status {
    StoredGrant item{};
    QM_RETURN_IF_ERROR(json::read_into(r, item));
    if (keys_hold && *keys_hold) {
      *keys_hold = is_canonical_grant_key(key) && key == item.request_digest;
    }
    grants.insert_or_assign(std::move(key), std::move(item));
    return {};
  });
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

std::string StoreDocument::to_pretty_json() const {
  return json::to_json(*this, json::Style::kPretty);
}

void StoreDocument::write_compact_json(json::Sink& sink) const { json::write_json(sink, *this); }

Result<StoreDocument, std::string> StoreDocument::from_json(std::string_view bytes) {
  auto document = json::from_json<StoreDocument>(bytes);
  if (!document) return Err(document.error().display());
  return std::move(*document);
}

Result<StoreDocument, std::string> StoreDocument::from_json(std::string_view bytes,
                                                            bool& keys_hold) {
  keys_hold = true;
  t_keys_hold = &keys_hold;
  auto document = from_json(bytes);
  t_keys_hold = nullptr;
  return document;
}

}  // namespace quillmere::permissions
