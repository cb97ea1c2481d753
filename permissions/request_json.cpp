#include "permissions/request_json.h"

namespace quillmere::permissions {

void write_permission_set(json::Writer& writer, const PermissionSet& set) {
  writer.begin_object();
  writer.key("filesystem");
  writer.begin_array();
  for (const FilesystemCapability& entry : set.filesystem) {
    writer.begin_object();
    writer.key("operation");
    writer.string(text_of(entry.operation));
    writer.key("path");
    writer.string(entry.path);
    writer.end_object();
  }
  writer.end_array();
  writer.key("network");
  writer.begin_array();
  for (const NetworkCapability& entry : set.network) {
    writer.begin_object();
    writer.key("endpoint");
    writer.string(entry.endpoint);
    writer.end_object();
  }
  writer.end_array();
  writer.key("child_processes");
  writer.begin_array();
  for (const ProcessCapability& entry : set.child_processes) {
    writer.begin_object();
    writer.key("program");
    writer.string(entry.program);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

void write_request(json::Writer& writer, const PermissionRequest& request) {
  writer.begin_object();
  writer.key("tool_id");
  writer.string(request.tool_id());
  writer.key("tool_version");
  writer.string(request.tool_version());
  writer.key("manifest_digest");
  writer.string(request.manifest_digest());
  writer.key("config_digest");
  writer.string(request.config_digest());
  writer.key("platform");
  writer.string(text_of(request.platform()));
  writer.key("architecture");
  writer.string(request.architecture());
  writer.key("capabilities");
  write_permission_set(writer, request.capabilities());
  writer.end_object();
}

std::string PermissionRequest::to_json() const {
  std::string text;
  json::StringSink sink(text);
  json::Writer writer(sink, json::Style::kCompact);
  write_request(writer, *this);
  writer.flush();
  return text;
}

// The writer cannot fail on these records (every value is a text, an
// enumeration or a list of records), so no error path reaches the digest.
Sha256Digest PermissionRequest::digest() const {
  Sha256 hasher;
  json::Sha256Sink sink(hasher);
  {
    json::Writer writer(sink, json::Style::kCompact);
    write_request(writer, *this);
    writer.flush();
  }
  return hasher.finish();
}

std::string PermissionRequest::digest_hex() const { return fmt_digest_hex(digest()); }

}  // namespace quillmere::permissions
