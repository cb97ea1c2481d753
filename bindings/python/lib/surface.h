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
//
// Beside each class, the native value its instances hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "bindings/python/lib/classes.h"
#include "bindings/python/lib/errors.h"
#include "bindings/python/runtime/launch_inputs.h"
#include "bindings/python/runtime/native_runtime.h"
#include "bindings/python/runtime/sandbox_process_state.h"
#include "permissions/grant.h"
#include "permissions/grant_id.h"
#include "permissions/request.h"
#include "permissions/store.h"
#include "permissions/store_listing.h"

namespace quillmere::python {

// The runtime of a Quillmere object, shared with every launch in progress;
// held only to copy or take the reference, so closing never waits for a
// launch and a launch never fails while it is held.
using QuillmereValue = Closable<std::shared_ptr<const runtime::NativeRuntime>>;

// A launched command, shared with every operation in progress on it.
struct SandboxProcessValue {
  std::shared_ptr<runtime::SandboxProcessState> state;
};

// Absent: the command was ended by its process object.
struct ProcessResultValue {
  std::optional<std::int32_t> exit_code;
};

// The host's runtime paths, both absolute.
using RuntimeContextValue = runtime::ContextPair;

// A typed local-IPC endpoint: kind "unix_socket" or "windows_named_pipe",
// and the endpoint without its transport prefix.
struct LocalIpcEndpointValue {
  std::string kind;
  std::string value;
};

// What a listing shows of one persistent grant.
struct GrantSummaryValue {
  permissions::GrantId id;
  std::string tool_id;
  std::string tool_version;
  std::string platform;
  std::string architecture;
  std::string scope;
  std::uint64_t issued_at = 0;
  std::optional<std::uint64_t> expires_at;
};

struct GrantPageValue {
  std::vector<GrantSummaryValue> entries;
  std::optional<permissions::GrantPageCursor> next_cursor;
};

// "revoked" or "not-found".
struct RevokeResultValue {
  std::string value;
};

// A store keeps its path after close; the handle is shared with every store
// call in progress, so closing never ends one.
struct PermissionStoreValue {
  NativeString path;
  Closable<std::shared_ptr<const permissions::PermissionStore>> handle;
};

extern Class<QuillmereValue> quillmere_class;
extern Class<RuntimeContextValue> runtime_context_class;
extern Class<SandboxProcessValue> sandbox_process_class;
extern Class<ProcessResultValue> process_result_class;
extern Class<NoValue> windows_setup_class;
extern Class<Closable<permissions::PermissionRequest>> permission_request_class;
extern Class<LocalIpcEndpointValue> local_ipc_endpoint_class;
extern Class<permissions::GrantId> grant_id_class;
extern Class<permissions::GrantPageCursor> grant_page_cursor_class;
extern Class<GrantSummaryValue> grant_summary_class;
extern Class<GrantPageValue> grant_page_class;
extern Class<RevokeResultValue> revoke_result_class;
extern Class<Closable<permissions::PermissionGrant>> permission_grant_class;
extern Class<NoValue> permission_approver_class;
extern Class<PermissionStoreValue> permission_store_class;

// The subjects of the closed-object error.
inline constexpr const char* kRequestSubject = "permission request";
inline constexpr const char* kGrantSubject = "permission grant";
inline constexpr const char* kStoreSubject = "permission store";

// Shared use of an open request or grant argument (or self) for a method's
// duration. Empty, with the Python error set, when the object is in
// exclusive use (RuntimeError) or closed (QuillmerePermissionError).
template <class T>
class OpenRecord {
 public:
  OpenRecord(Closable<T>& slot, const char* class_name, const char* subject)
      : access_(slot.access, class_name) {
    if (!access_) return;
    if (!slot.value) {
      raise_pending(closed_object_error(subject));
      return;
    }
    record_ = &*slot.value;
  }
  explicit operator bool() const { return record_ != nullptr; }
  T& operator*() const { return *record_; }
  T* operator->() const { return record_; }

 private:
  SharedAccess access_;
  T* record_ = nullptr;
};

inline OpenRecord<permissions::PermissionRequest> open_request(PyObject* object) {
  return {permission_request_class.value(object), "PermissionRequest", kRequestSubject};
}
inline OpenRecord<permissions::PermissionGrant> open_grant(PyObject* object) {
  return {permission_grant_class.value(object), "PermissionGrant", kGrantSubject};
}

// native_target(): the native resource target, "windows-x86_64"; also the
// static method Quillmere.native_target.
PyObject* native_target(PyObject* self, PyObject* unused) noexcept;

// The directory of the two native programs: QUILLMERE_NATIVE_DIR as given
// (it must be absolute), else native\windows-x86_64 beside the extension
// file; both programs are required there. With the interpreter lock held.
PyResult<NativeString> native_resource_dir();
// The setup program, then the runner, each a regular file once links are
// followed: "missing Quillmere native resource: {path}" at the first absent.
PyResult<void> require_native_resources(const NativeString& directory);

}  // namespace quillmere::python
