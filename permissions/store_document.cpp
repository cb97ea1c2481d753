#include "permissions/store_document.h"

#include <array>
#include <utility>

#include "permissions/request_json.h"

namespace quillmere::permissions {
namespace {

using json::Field;
using json::Missing;
using json::Reader;
using json::Status;
using json::StructShape;

// Enumeration texts in declaration order, as the "unknown variant" message
// lists them.
constexpr std::array<std::string_view, 3> kPlatformTexts = {"linux", "macos", "windows"};
constexpr std::array<std::string_view, 3> kAccessTexts = {"read", "write", "deny"};
constexpr std::array<std::string_view, 3> kScopeTexts = {"launch", "session", "persistent"};

void write_grant(json::Writer& w, const StoredGrant& grant) {
  w.begin_object();
  w.key("request_digest");
  w.string(grant.request_digest);
  w.key("tool_id");
  w.string(grant.tool_id);
  w.key("tool_version");
  w.string(grant.tool_version);
  w.key("manifest_digest");
  w.string(grant.manifest_digest);
  w.key("config_digest");
  w.string(grant.config_digest);
  w.key("platform");
  w.string(text_of(grant.platform));
  w.key("architecture");
  w.string(grant.architecture);
  w.key("approved");
  write_permission_set(w, grant.approved);
  w.key("scope");
  w.string(text_of(grant.scope));
  w.key("expires_at");
  if (grant.expires_at) {
    w.unsigned_integer(*grant.expires_at);
  } else {
    w.null();
  }
  w.key("issued_at");
  w.unsigned_integer(grant.issued_at);
  w.end_object();
}

void write_document(json::Writer& w, const StoreDocument& document) {
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(document.schema_version);
  w.key("grants");
  w.begin_object();
  for (const auto& [key, grant] : document.grants) {
    w.key(key);
    write_grant(w, grant);
  }
  w.end_object();
  w.end_object();
  w.flush();
}

Status read_filesystem(Reader& r, FilesystemCapability& out) {
  static constexpr Field kFields[] = {{"operation"}, {"path"}};
  static constexpr StructShape kShape{"FilesystemCapability", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      QM_ASSIGN_OR_RETURN(std::size_t operation, r.read_unit_variant(kAccessTexts));
      out.operation = static_cast<FilesystemAccess>(operation);
      return {};
    }
    return r.read_string_into(out.path);
  });
}

Status read_network(Reader& r, NetworkCapability& out) {
  static constexpr Field kFields[] = {{"endpoint"}};
  static constexpr StructShape kShape{"NetworkCapability", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t) { return r.read_string_into(out.endpoint); });
}

Status read_process(Reader& r, ProcessCapability& out) {
  static constexpr Field kFields[] = {{"program"}};
  static constexpr StructShape kShape{"ProcessCapability", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t) { return r.read_string_into(out.program); });
}

// A capability list in file order; a repeated member starts it afresh.
template <class T, class ReadOne>
Status read_list(Reader& r, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  return r.read_seq([&](Reader& r) -> Status {
    T item;
    QM_RETURN_IF_ERROR(read_one(r, item));
    out.push_back(std::move(item));
    return {};
  });
}

Status read_permission_set(Reader& r, PermissionSet& out) {
  static constexpr Field kFields[] = {{"filesystem"}, {"network"}, {"child_processes"}};
  static constexpr StructShape kShape{"PermissionSet", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0: return read_list(r, out.filesystem, read_filesystem);
      case 1: return read_list(r, out.network, read_network);
      default: return read_list(r, out.child_processes, read_process);
    }
  });
}

Status read_grant(Reader& r, StoredGrant& out) {
  static constexpr Field kFields[] = {
      {"request_digest"}, {"tool_id"},  {"tool_version"}, {"manifest_digest"},
      {"config_digest"},  {"platform"}, {"architecture"}, {"approved"},
      {"scope"},          {"expires_at", Missing::kAbsentInObject}, {"issued_at"},
  };
  static constexpr StructShape kShape{"StoredGrant", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0: return r.read_string_into(out.request_digest);
      case 1: return r.read_string_into(out.tool_id);
      case 2: return r.read_string_into(out.tool_version);
      case 3: return r.read_string_into(out.manifest_digest);
      case 4: return r.read_string_into(out.config_digest);
      case 5: {
        QM_ASSIGN_OR_RETURN(std::size_t platform, r.read_unit_variant(kPlatformTexts));
        out.platform = static_cast<TargetPlatform>(platform);
        return {};
      }
      case 6: return r.read_string_into(out.architecture);
      case 7: return read_permission_set(r, out.approved);
      case 8: {
        QM_ASSIGN_OR_RETURN(std::size_t scope, r.read_unit_variant(kScopeTexts));
        out.scope = static_cast<ApprovalPersistence>(scope);
        return {};
      }
      case 9: {
        QM_ASSIGN_OR_RETURN(bool null, r.read_null());
        if (null) {
          out.expires_at.reset();
        } else {
          QM_ASSIGN_OR_RETURN(out.expires_at, r.read_u64());
        }
        return {};
      }
      default:
        QM_ASSIGN_OR_RETURN(out.issued_at, r.read_u64());
        return {};
    }
  });
}

Status read_document(Reader& r, StoreDocument& out) {
  static constexpr Field kFields[] = {{"schema_version"}, {"grants", Missing::kDefault}};
  static constexpr StructShape kShape{"StoreDocument", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      QM_ASSIGN_OR_RETURN(out.schema_version, r.read_u32());
      return {};
    }
    out.grants.clear();
    return r.read_map([&](Reader& r, std::string&& key) -> Status {
      StoredGrant grant;
      QM_RETURN_IF_ERROR(read_grant(r, grant));
      // A repeated key: the later entry stands.
      out.grants.insert_or_assign(std::move(key), std::move(grant));
      return {};
    });
  });
}

}  // namespace

std::string StoreDocument::to_pretty_json() const {
  std::string text;
  json::StringSink sink(text);
  json::Writer writer(sink, json::Style::kPretty);
  write_document(writer, *this);
  return text;
}

void StoreDocument::write_compact_json(json::Sink& sink) const {
  json::Writer writer(sink, json::Style::kCompact);
  write_document(writer, *this);
}

Result<StoreDocument, std::string> StoreDocument::from_json(std::string_view bytes) {
  StoreDocument document;
  document.grants.clear();
  Reader reader(bytes);
  auto read = reader.read_document([&](Reader& r) { return read_document(r, document); });
  if (!read) return Err(read.error().display());
  return document;
}

}  // namespace quillmere::permissions
