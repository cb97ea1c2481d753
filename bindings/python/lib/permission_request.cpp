// PermissionRequest, its local-IPC endpoints and its grant identity.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {

constinit Class<NoValue> permission_request_class{{
    .name = "PermissionRequest",
    .doc = "A structured, non-authoritative permission request for one launch plan.",
}};

constinit Class<NoValue> local_ipc_endpoint_class{{
    .name = "LocalIpcEndpoint",
    .doc = "One typed local-IPC endpoint requested by a preflight plan.",
}};

constinit Class<NoValue> grant_id_class{{
    .name = "GrantId",
    .doc = "Stable identity of one exact permission request.",
}};

}  // namespace quillmere::python
