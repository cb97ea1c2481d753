// The fifteen classes of the module, each defined in the file of its area:
//   quillmere.cpp          Quillmere
//   runtime_context.cpp    RuntimeContext
//   sandbox_process.cpp    SandboxProcess, ProcessResult
//   windows_setup.cpp      WindowsSetup
//   permission_request.cpp PermissionRequest, LocalIpcEndpoint, GrantId
//   permission_store.cpp   GrantPageCursor, GrantSummary, GrantPage, RevokeResult,
//                          PermissionStore
//   permission_grant.cpp   PermissionGrant, PermissionApprover
// and the module function, in native_resources.cpp.
#pragma once

#include "bindings/python/lib/classes.h"

namespace quillmere::python {

extern Class<NoValue> quillmere_class;
extern Class<NoValue> runtime_context_class;
extern Class<NoValue> sandbox_process_class;
extern Class<NoValue> process_result_class;
extern Class<NoValue> windows_setup_class;
extern Class<NoValue> permission_request_class;
extern Class<NoValue> local_ipc_endpoint_class;
extern Class<NoValue> grant_id_class;
extern Class<NoValue> grant_page_cursor_class;
extern Class<NoValue> grant_summary_class;
extern Class<NoValue> grant_page_class;
extern Class<NoValue> revoke_result_class;
extern Class<NoValue> permission_grant_class;
extern Class<NoValue> permission_approver_class;
extern Class<NoValue> permission_store_class;

// native_target(): the native resource target, "windows-x86_64"; also the
// static method Quillmere.native_target.
PyObject* native_target(PyObject* self, PyObject* unused) noexcept;

}  // namespace quillmere::python
