// The canonical JSON writers of the permission model: the request, and the
// capability set that the grant store document writes in the same form.
#pragma once

#include "base/json.h"
#include "permissions/permission_set.h"
#include "permissions/request.h"

namespace quillmere::permissions {

// {"filesystem":[{"operation":..,"path":..}],"network":[{"endpoint":..}],
// "child_processes":[{"program":..}]}, lists in their order.
void write_permission_set(json::Writer& writer, const PermissionSet& set);
// The request object, members in their fixed order.
void write_request(json::Writer& writer, const PermissionRequest& request);

}  // namespace quillmere::permissions
