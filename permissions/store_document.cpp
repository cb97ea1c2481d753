#include "permissions/store_document.h"

#include <utility>

#include "base/json_record.h"
#include "permissions/request_json.h"

namespace quillmere::permissions {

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

}  // namespace quillmere::permissions
