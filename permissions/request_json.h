// The JSON tables of the permission model: the capability records and their
// set (shared by the request and the grant store document), and the request,
// written in its canonical compact form (members in table order).
#pragma once

#include "base/json.h"
#include "base/json_record.h"
#include "permissions/permission_set.h"
#include "permissions/request.h"

namespace quillmere::permissions {

constexpr auto json_record(const FilesystemCapability*) {
  return json::record("FilesystemCapability",
                      json::member<&FilesystemCapability::operation>("operation"),
                      json::member<&FilesystemCapability::path>("path"));
}

constexpr auto json_record(const NetworkCapability*) {
  return json::record("NetworkCapability", json::member<&NetworkCapability::endpoint>("endpoint"));
}

constexpr auto json_record(const ProcessCapability*) {
  return json::record("ProcessCapability", json::member<&ProcessCapability::program>("program"));
}

// {"filesystem":[{"operation":..,"path":..}],"network":[{"endpoint":..}],
// "child_processes":[{"program":..}]}, lists in their order.
constexpr auto json_record(const PermissionSet*) {
  return json::record("PermissionSet", json::member<&PermissionSet::filesystem>("filesystem"),
                      json::member<&PermissionSet::network>("network"),
                      json::member<&PermissionSet::child_processes>("child_processes"));
}

// Written only: a request is made by from_identity, never read back.
constexpr auto json_record(const PermissionRequest*) {
  return json::record("PermissionRequest", json::member<&PermissionRequest::tool_id>("tool_id"),
                      json::member<&PermissionRequest::tool_version>("tool_version"),
                      json::member<&PermissionRequest::manifest_digest>("manifest_digest"),
                      json::member<&PermissionRequest::config_digest>("config_digest"),
                      json::member<&PermissionRequest::platform>("platform"),
                      json::member<&PermissionRequest::architecture>("architecture"),
                      json::member<&PermissionRequest::capabilities>("capabilities"));
}

}  // namespace quillmere::permissions
