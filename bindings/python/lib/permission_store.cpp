// PermissionStore and the values of its listing and revocation. Every store
// operation runs without the interpreter lock, holding its own reference to
// the store handle and copies of the records it needs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"

namespace quillmere::python {
namespace {

using permissions::PermissionStore;
using StoreHandle = std::shared_ptr<const PermissionStore>;

// Binds the persistent grant store and the values it returns to Python. An operation checks its
// arguments, then the process, then opens the handle, and copies what it needs while it still
// holds the interpreter lock. It releases the lock only for the native call, and turns the result
// into Python objects or an exception once the lock is back. Waits inside the store poll for
// signals through interruptible_wait, whose pending exception raise_store_error lets through.
// Pages, summaries and revocation results are plain copies that do not refer back to the store.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// A store operation waiting for the lock is called off when a signal handler
// raises (Ctrl-C: KeyboardInterrupt), as blocking calls in Python are; the
// check takes the interpreter lock back for the moment it runs.
permissions::LockWait interruptible_wait() {
  return {[] {
    // The native call runs with the lock released, so the lock must be taken before any Python API
    // is used. An exception raised by a handler stays with this thread after the release, and
    // raise_store_error finds it there. Python runs signal handlers on the main thread only, so on
    // other threads this normally reports false.
    PyGILState_STATE state = PyGILState_Ensure();
    bool raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
  }};
}

// The exception of a failed operation: the handler's own when it called the
// wait off, else the store error's.
PyObject* raise_store_error(const permissions::PermissionStoreError& error) {
  // All three conditions are needed. Returning null without an exception set is itself an error in
  // Python, so a cancellation that left none behind is reported as an ordinary store error. In the
  // other direction, building a store error here would replace the KeyboardInterrupt that stopped
  // the wait.
  if (error.kind == permissions::PermissionStoreError::Kind::LockFailed &&
      error.os_code() == ERROR_CANCELLED && PyErr_Occurred()) {
    return nullptr;
  }
  return raise_pending(store_error_to_pyerr(error));
}

// --- GrantPageCursor -------------------------------------------------------

PyObject* cursor_from_token(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"value"};
  PyObject* given[1];
  std::string value;
  if (!bind_arguments(args, kwargs, "from_token", kNames, 1, given) ||
      !convert_text(given[0], "value", value)) {
    return nullptr;
  }
  auto cursor = permissions::GrantPageCursor::from_token(value);
  // Unlike GrantId::from_hex, the cursor parser returns its own store error, which is passed on as
  // it is.
  if (!cursor) return raise_pending(store_error_to_pyerr(cursor.error()));
  return grant_page_cursor_class.create(std::move(*cursor));
}

PyObject* cursor_token(PyObject* self, PyObject*) noexcept {
  return to_python(grant_page_cursor_class.value(self).to_token());
}

PyMethodDef kCursorMethods[] = {
    {"token", cursor_token, METH_NOARGS, "token($self)\n--\n\nReturns the opaque cursor token."},
    {"from_token", as_method(cursor_from_token), kArgs | METH_STATIC,
     "from_token(value)\n--\n\nParses a cursor token returned by a previous page."},
    {nullptr, nullptr, 0, nullptr},
};

// --- GrantSummary and GrantPage --------------------------------------------

PyObject* optional_seconds(const std::optional<std::uint64_t>& seconds) {
  // Absence and zero stay distinct: an empty optional gives None, while a stored 0 gives the
  // integer 0.
  if (!seconds) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*seconds);
}

// The field is a template argument, so each text attribute gets its own getter function and the
// closure pointer in the table can stay null. It fits only members that to_python accepts, which
// is why the ID and the timestamps have getters of their own.
template <auto Field>
PyObject* summary_text(PyObject* self, void*) noexcept {
  return to_python(grant_summary_class.value(self).*Field);
}

PyObject* summary_id(PyObject* self, void*) noexcept {
  // Wraps the stored ID in a GrantId object that can be passed straight to revoke.
  return grant_id_class.create(grant_summary_class.value(self).id);
}

PyObject* summary_issued_at(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(grant_summary_class.value(self).issued_at);
}

PyObject* summary_expires_at(PyObject* self, void*) noexcept {
  return optional_seconds(grant_summary_class.value(self).expires_at);
}

PyGetSetDef kSummaryGetters[] = {
    {"id", summary_id, nullptr, "Stable grant ID.", nullptr},
    {"tool_id", summary_text<&GrantSummaryValue::tool_id>, nullptr, "Tool identifier.", nullptr},
    {"tool_version", summary_text<&GrantSummaryValue::tool_version>, nullptr, "Tool version.",
     nullptr},
    {"platform", summary_text<&GrantSummaryValue::platform>, nullptr, "Target platform.", nullptr},
    {"architecture", summary_text<&GrantSummaryValue::architecture>, nullptr,
     "Target architecture.", nullptr},
    {"scope", summary_text<&GrantSummaryValue::scope>, nullptr, "Grant scope.", nullptr},
    {"issued_at", summary_issued_at, nullptr, "Issuance timestamp.", nullptr},
    {"expires_at", summary_expires_at, nullptr, "Optional expiration timestamp.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* page_entries(PyObject* self, void*) noexcept {
  // The list is built anew on each access. Changing it in Python leaves the page as it was, and a
  // caller that loops by index should keep the list and not read the attribute each time.
  const GrantPageValue& page = grant_page_class.value(self);
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const GrantSummaryValue& entry : page.entries) {
    Ref summary(grant_summary_class.create(entry));
    if (!summary || PyList_Append(list.get(), summary.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* page_next_cursor(PyObject* self, void*) noexcept {
  const GrantPageValue& page = grant_page_class.value(self);
  // None marks the end of the listing, so a loop can pass next_cursor back to list_page until it
  // is None.
  if (!page.next_cursor) Py_RETURN_NONE;
  return grant_page_cursor_class.create(*page.next_cursor);
}

PyGetSetDef kPageGetters[] = {
    {"entries", page_entries, nullptr, "Page entries.", nullptr},
    {"next_cursor", page_next_cursor, nullptr, "Cursor for the next page, if any.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

GrantPageValue grant_page_of(const permissions::GrantListPage& page) {
  // Runs inside store_list_page while the interpreter lock is released, so it may build native
  // values only. The Python objects are made later, by page_entries and page_next_cursor. Platform
  // and scope become text here, which lets the summary getters treat them like the other strings.
  GrantPageValue out;
  out.entries.reserve(page.entries.size());
  for (const permissions::GrantListEntry& entry : page.entries) {
    out.entries.push_back(GrantSummaryValue{
        .id = entry.id,
        .tool_id = entry.tool_id,
        .tool_version = entry.tool_version,
        .platform = std::string(permissions::text_of(entry.platform)),
        .architecture = entry.architecture,
        .scope = std::string(permissions::text_of(entry.scope)),
        .issued_at = entry.issued_at,
        .expires_at = entry.expires_at,
    });
  }
  out.next_cursor = page.next;
  return out;
}

// --- RevokeResult ----------------------------------------------------------

PyObject* revoke_value(PyObject* self, PyObject*) noexcept {
  return to_python(revoke_result_class.value(self).value);
}

// Makes str(result) the same text as result.value().
PyObject* revoke_str(PyObject* self) noexcept { return revoke_value(self, nullptr); }

PyMethodDef kRevokeMethods[] = {
    {"value", revoke_value, METH_NOARGS, "value($self)\n--\n\nReturns `revoked` or `not-found`."},
    {nullptr, nullptr, 0, nullptr},
};

// --- PermissionStore -------------------------------------------------------

OpenRecord<StoreHandle> open_store(PyObject* self) {
  // Callers test the result before using it, then copy the shared_ptr out of it. That copy keeps
  // the store alive through the unlocked call even if another thread closes the Python object
  // meanwhile.
  return {permission_store_class.value(self).handle, "PermissionStore", kStoreSubject};
}

// False means the Python error is set and the caller must return null. The operations ask this
// before they open the handle.
bool own(PyObject* self) { return check_own_process(self, "PermissionStore"); }

// A forked child's close of its parent's store lets go of nothing.
bool close_store(PyObject* self) {
  // The inherited test comes first and counts as success, so in a forked child the handle's own
  // close is not called.
  return permission_store_class.inherited(self) ||
         permission_store_class.value(self).handle.close("PermissionStore");
}

// Opens the store at the path (nothing is touched for a relative one).
PyObject* open_into(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* function) {
  // The function name is passed in because the constructor and the static open share this body,
  // and argument errors should name the one that was called.
  static const char* const kNames[] = {"path"};
  PyObject* given[1];
  NativeString path;
  if (!bind_arguments(args, kwargs, function, kNames, 1, given) ||
      !convert_path(given[0], "path", path)) {
    return nullptr;
  }
  Result<PermissionStore, permissions::PermissionStoreError> store = [&] {
    // The scope ends with the lambda, so the interpreter lock is held again before the result is
    // looked at or an exception is raised.
    WithoutInterpreterLock unlocked;
    return PermissionStore::open(path);
  }();
  // No signal check runs during the opening, so the error is converted directly and
  // raise_store_error is not needed.
  if (!store) return raise_pending(store_error_to_pyerr(store.error()));
  // The path is moved only now, as the opening above still had to read it. The value keeps it
  // beside the handle for store_path.
  PermissionStoreValue value{std::move(path), {}};
  value.handle.value = std::make_shared<const PermissionStore>(std::move(*store));
  // Allocates with the type received, so calling a Python subclass gives an instance of that
  // subclass.
  return Class<PermissionStoreValue>::allocate(type, std::move(value));
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return open_into(type, args, kwargs, "PermissionStore");
}

PyObject* store_open(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // A static method receives no class, so open() gives a plain PermissionStore even when called
  // through a subclass.
  return open_into(permission_store_class.type_object_or_abort(), args, kwargs, "open");
}

PyObject* store_path(PyObject* self, PyObject*) noexcept {
  // Reads the stored path without opening the handle, so path() still answers after close(). Only
  // the process check can refuse it.
  if (!own(self)) return nullptr;
  return to_python_path(permission_store_class.value(self).path);
}

PyObject* store_get(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"request"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, "get", kNames, 1, given)) return nullptr;
  // The types of the arguments are checked before the store is opened, so a wrong argument is
  // reported even when the store is closed.
  PyObject* request_object = permission_request_class.check(given[0], "request");
  if (request_object == nullptr) return nullptr;
  if (!own(self)) return nullptr;
  auto store = open_store(self);
  if (!store) return nullptr;
  auto request = open_request(request_object);
  if (!request) return nullptr;

  // Both copies are made under the interpreter lock. During the native call other Python threads
  // may run and close either object, and the call must not depend on them.
  StoreHandle handle = *store;
  permissions::PermissionRequest copy = *request;
  auto found = [&] {
    WithoutInterpreterLock unlocked;
    return handle->get(copy, permissions::system_clock(), interruptible_wait());
  }();
  if (!found) return raise_store_error(found.error());
  // Two layers are unpacked here: a failed operation raised above, while a successful one with no
  // matching grant is an empty optional and gives None.
  if (!*found) Py_RETURN_NONE;
  return permission_grant_class.create(Closable<permissions::PermissionGrant>(std::move(**found)));
}

PyObject* store_put(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"grant", "request"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "put", kNames, 2, given)) return nullptr;
  // Both types are checked before either record is opened. The grant is then opened before the
  // request, so if both are closed the error is the grant's.
  PyObject* grant_object = permission_grant_class.check(given[0], "grant");
  if (grant_object == nullptr) return nullptr;
  PyObject* request_object = permission_request_class.check(given[1], "request");
  if (request_object == nullptr) return nullptr;
  if (!own(self)) return nullptr;
  auto store = open_store(self);
  if (!store) return nullptr;
  auto grant = open_grant(grant_object);
  if (!grant) return nullptr;
  auto request = open_request(request_object);
  if (!request) return nullptr;

  StoreHandle handle = *store;
  // As in store_get, the native call works on copies, and the caller's grant and request stay open
  // and usable afterwards.
  permissions::PermissionGrant grant_copy = *grant;
  permissions::PermissionRequest request_copy = *request;
  auto stored = [&] {
    WithoutInterpreterLock unlocked;
    return handle->put(grant_copy, request_copy, interruptible_wait());
  }();
  if (!stored) return raise_store_error(stored.error());
  Py_RETURN_NONE;
}

PyObject* store_list_page(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"page_size", "cursor"};
  PyObject* given[2];
  // The 0 says that no argument is required, and omitted ones arrive as null pointers.
  if (!bind_arguments(args, kwargs, "list_page", kNames, 0, given)) return nullptr;
  std::uint64_t page_size = 50;
  // Only an omitted page_size keeps the 50. An explicit None goes to convert_int like any other
  // value, whereas for the cursor None means the same as leaving it out.
  if (given[0] != nullptr && !convert_int(given[0], "page_size", page_size)) return nullptr;
  std::optional<permissions::GrantPageCursor> cursor;
  if (given[1] != nullptr && given[1] != Py_None) {
    PyObject* cursor_object = grant_page_cursor_class.check(given[1], "cursor");
    if (cursor_object == nullptr) return nullptr;
    // A copy is taken, so the Python cursor is not used up and can ask for the same page again.
    cursor = grant_page_cursor_class.value(cursor_object);
  }
  if (!own(self)) return nullptr;
  auto store = open_store(self);
  if (!store) return nullptr;

  StoreHandle handle = *store;
  // The return type is spelled out because the macros return an error and the last line a page,
  // which a lambda cannot deduce to one type.
  auto page = [&]() -> Result<GrantPageValue, permissions::PermissionStoreError> {
    WithoutInterpreterLock unlocked;
    // The size and cursor are validated before the store is asked for anything. On failure the
    // macro leaves the lambda at once, and the scope's destructor still takes the interpreter lock
    // back.
    QM_ASSIGN_OR_RETURN(auto request,
                        permissions::validate_page_size(page_size, std::move(cursor)));
    QM_ASSIGN_OR_RETURN(permissions::GrantListPage listed,
                        handle->list_page(request, interruptible_wait()));
    return grant_page_of(std::move(listed));
  }();
  if (!page) return raise_store_error(page.error());
  return grant_page_class.create(std::move(*page));
}

PyObject* store_revoke(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"id"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, "revoke", kNames, 1, given)) return nullptr;
  PyObject* id_object = grant_id_class.check(given[0], "id");
  if (id_object == nullptr) return nullptr;
  // The ID is copied out while the lock is held, so the unlocked call does not read from the
  // Python object.
  permissions::GrantId id = grant_id_class.value(id_object);
  if (!own(self)) return nullptr;
  auto store = open_store(self);
  if (!store) return nullptr;

  StoreHandle handle = *store;
  auto outcome = [&] {
    WithoutInterpreterLock unlocked;
    return handle->revoke(id, interruptible_wait());
  }();
  if (!outcome) return raise_store_error(outcome.error());
  // Both outcomes are ordinary results, so an ID that is not in the store yields a value to
  // inspect and not an exception.
  return revoke_result_class.create(RevokeResultValue{std::string(permissions::text_of(*outcome))});
}

PyObject* store_revoke_all(PyObject* self, PyObject*) noexcept {
  if (!own(self)) return nullptr;
  auto store = open_store(self);
  if (!store) return nullptr;
  StoreHandle handle = *store;
  auto emptied = [&] {
    WithoutInterpreterLock unlocked;
    return handle->revoke_all(interruptible_wait());
  }();
  if (!emptied) return raise_store_error(emptied.error());
  // Gives None in place of a RevokeResult, so the caller does not learn whether there was anything
  // to revoke.
  Py_RETURN_NONE;
}

PyObject* store_close(PyObject* self, PyObject*) noexcept {
  if (!close_store(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* store_exit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // Binding comes first, so a malformed call leaves the store open.
  if (!bind_exit_arguments(args, kwargs)) return nullptr;
  if (!close_store(self)) return nullptr;
  Py_RETURN_FALSE;
}

// METH_STATIC marks open as callable without an instance. The defaults written in the signature of
// list_page are documentation only: the working ones are set in store_list_page and have to be
// changed together with the text.
PyMethodDef kStoreMethods[] = {
    {"open", as_method(store_open), kArgs | METH_STATIC,
     "open(path)\n--\n\nOpens a host-owned permission store at an absolute path."},
    {"path", store_path, METH_NOARGS, "path($self)\n--\n\nReturns the configured store path."},
    {"get", as_method(store_get), kArgs,
     "get($self, request)\n--\n\nReturns a valid persisted grant for the exact request, if "
     "present."},
    {"put", as_method(store_put), kArgs,
     "put($self, grant, request)\n--\n\n"
     "Persists a persistent grant after validating it against the request."},
    {"list_page", as_method(store_list_page), kArgs,
     "list_page($self, page_size=50, cursor=None)\n--\n\n"
     "Lists one bounded page of safe persistent-grant summaries."},
    {"revoke", as_method(store_revoke), kArgs,
     "revoke($self, id)\n--\n\nRevokes one persistent grant for future launches."},
    {"revoke_all", store_revoke_all, METH_NOARGS,
     "revoke_all($self)\n--\n\nRevokes all persistent grants while retaining the store file."},
    {"close", store_close, METH_NOARGS,
     "close($self)\n--\n\nReleases the store and makes later operations fail closed."},
    {"__enter__", enter_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(store_exit), kArgs, "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

constinit Class<permissions::GrantPageCursor> grant_page_cursor_class{{
    .name = "GrantPageCursor",
    .doc = "Opaque cursor for one permission-store snapshot.",
    .methods = kCursorMethods,
}};

constinit Class<GrantSummaryValue> grant_summary_class{{
    .name = "GrantSummary",
    .doc = "Safe metadata for one persistent permission grant.",
    .getters = kSummaryGetters,
}};

constinit Class<GrantPageValue> grant_page_class{{
    .name = "GrantPage",
    .doc = "One bounded page of persistent-grant metadata.",
    .getters = kPageGetters,
}};

constinit Class<RevokeResultValue> revoke_result_class{{
    .name = "RevokeResult",
    .doc = "Result of removing one persistent grant.",
    .methods = kRevokeMethods,
    .str = revoke_str,
}};

// The constructor entry makes PermissionStore(path) work alongside PermissionStore.open(path). The
// docstring begins with a signature line for introspection, as the method docstrings do.
constinit Class<PermissionStoreValue> permission_store_class{{
    .name = "PermissionStore",
    .doc = "PermissionStore(path)\n--\n\nHost-owned persistent permission grant store.",
    .constructor = store_new,
    .methods = kStoreMethods,
}};

}  // namespace quillmere::python
