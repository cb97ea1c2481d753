// PermissionGrant and the trusted PermissionApprover that issues it.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {

constinit Class<NoValue> permission_grant_class{{
    .name = "PermissionGrant",
    .doc = "An opaque trusted-host approval for a permission request.",
}};

constinit Class<NoValue> permission_approver_class{{
    .name = "PermissionApprover",
    .doc = "PermissionApprover()\n--\n\nTrusted host capability that can issue an opaque grant.",
}};

}  // namespace quillmere::python
