// PermissionStore and the values of its listing and revocation.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {

constinit Class<NoValue> grant_page_cursor_class{{
    .name = "GrantPageCursor",
    .doc = "Opaque cursor for one permission-store snapshot.",
}};

constinit Class<NoValue> grant_summary_class{{
    .name = "GrantSummary",
    .doc = "Safe metadata for one persistent permission grant.",
}};

constinit Class<NoValue> grant_page_class{{
    .name = "GrantPage",
    .doc = "One bounded page of persistent-grant metadata.",
}};

constinit Class<NoValue> revoke_result_class{{
    .name = "RevokeResult",
    .doc = "Result of removing one persistent grant.",
}};

constinit Class<NoValue> permission_store_class{{
    .name = "PermissionStore",
    .doc = "PermissionStore(path)\n--\n\nHost-owned persistent permission grant store.",
}};

}  // namespace quillmere::python
