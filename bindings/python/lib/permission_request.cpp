// PermissionRequest, its local-IPC endpoints and its grant identity.
#include <optional>
#include <string_view>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"
#include "permissions/launch_plan.h"
#include "permissions/store_error.h"

namespace quillmere::python {
namespace {

using permissions::PermissionRequest;

// Exposes a native permission request to Python through accessor methods, together with the
// local-IPC endpoint and grant ID values derived from it. The accessors go through with_request,
// which opens the record or gives up, then hands it to a small reader that builds new Python
// objects. Closing acts on the stored value directly, and an accessor called afterwards stops at
// the opening step. A grant ID can also be parsed from text, with no request at hand. The class
// objects at the end tie these functions to their Python names.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The typed endpoint of a request's network text, by its transport prefix.
// The marker "unix://enabled" (unix sockets open without restriction) names
// no endpoint and is left out.
std::optional<LocalIpcEndpointValue> local_ipc_endpoint_from_text(std::string_view text) {
  // The marker has to be tested before the prefixes: it starts with "unix:" too and would
  // otherwise come out as a socket named "//enabled".
  if (text == permissions::kUnixSocketsEnabled || text.size() < 5) return std::nullopt;
  // Both prefixes are five characters long, so "unix:/run/a.sock" gives the kind "unix_socket" and
  // the value "/run/a.sock". A bare "unix:" gives an empty value, not nullopt.
  if (text.starts_with("unix:"))
    return LocalIpcEndpointValue{"unix_socket", std::string(text.substr(5))};
  if (text.starts_with("pipe:")) {
    return LocalIpcEndpointValue{"windows_named_pipe", std::string(text.substr(5))};
  }
  // Other network text, such as "example.com:443", is no local endpoint. This is not an error, and
  // request_local_ipc passes over it.
  return std::nullopt;
}

template <class Read>
PyObject* with_request(PyObject* self, Read read) {
  // The opened record lives until read returns, so read must give back a new Python reference and
  // nothing that points into the request. A null result means that a Python error is set, both
  // from the opening and from read.
  auto request = open_request(self);
  if (!request) return nullptr;
  return read(*request);
}

PyObject* request_json(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) { return to_python(r.to_json()); });
}

PyObject* request_tool_id(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) { return to_python(r.tool_id()); });
}

PyObject* request_tool_version(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) { return to_python(r.tool_version()); });
}

PyObject* request_platform(PyObject* self, PyObject*) noexcept {
  return with_request(
      self, [](const PermissionRequest& r) { return to_python(enum_text(r.platform())); });
}

PyObject* request_digest(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) { return to_python(r.digest_hex()); });
}

PyObject* request_grant_id(PyObject* self, PyObject*) noexcept {
  return with_request(
      self, [](const PermissionRequest& r) { return grant_id_class.create(r.grant_id()); });
}

PyObject* request_filesystem(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) -> PyObject* {
    // Ref owns the unfinished list, so each early return below drops it together with the pairs
    // already added.
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& capability : r.capabilities().filesystem) {
      Ref operation(to_python(permissions::text_of(capability.operation)));
      Ref path(to_python(capability.path));
      if (!operation || !path) return nullptr;
      // PyTuple_Pack and PyList_Append take references of their own. The Refs therefore still
      // release theirs at the end of each round.
      Ref pair(PyTuple_Pack(2, operation.get(), path.get()));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* request_network(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) -> PyObject* {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    // Lists the endpoint texts as they stand, including local-IPC entries and the marker that
    // request_local_ipc leaves out.
    for (const auto& capability : r.capabilities().network) {
      Ref endpoint(to_python(capability.endpoint));
      if (!endpoint || PyList_Append(list.get(), endpoint.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* request_local_ipc(PyObject* self, PyObject*) noexcept {
  return with_request(self, [](const PermissionRequest& r) -> PyObject* {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& capability : r.capabilities().network) {
      auto endpoint = local_ipc_endpoint_from_text(capability.endpoint);
      // Skipped entries leave no gap or None behind, so this list can be shorter than the one from
      // request_network, and positions in the two do not match.
      if (!endpoint) continue;
      Ref object(local_ipc_endpoint_class.create(std::move(*endpoint)));
      if (!object || PyList_Append(list.get(), object.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* request_close(PyObject* self, PyObject*) noexcept {
  // Calls close on the stored value without with_request, as there is nothing to read from the
  // record. A false result means the error is set.
  if (!permission_request_class.value(self).close("PermissionRequest")) return nullptr;
  Py_RETURN_NONE;
}

PyObject* request_exit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // The arguments are bound first, so a malformed call raises and leaves the request open.
  if (!bind_exit_arguments(args, kwargs)) return nullptr;
  if (!permission_request_class.value(self).close("PermissionRequest")) return nullptr;
  // False tells the with statement not to swallow an exception raised in its body.
  Py_RETURN_FALSE;
}

// The text before "--" in a docstring is the signature that Python's introspection reads, so it
// must agree with the names the function binds. Functions taking keywords need as_method because
// their C signature differs from the table's, and the null row ends the table.
PyMethodDef kRequestMethods[] = {
    {"json", request_json, METH_NOARGS,
     "json($self)\n--\n\nReturns the stable JSON representation used by host adapters."},
    {"tool_id", request_tool_id, METH_NOARGS,
     "tool_id($self)\n--\n\nReturns the requesting tool identifier."},
    {"tool_version", request_tool_version, METH_NOARGS,
     "tool_version($self)\n--\n\nReturns the tool version."},
    {"platform", request_platform, METH_NOARGS,
     "platform($self)\n--\n\nReturns the selected platform."},
    {"digest", request_digest, METH_NOARGS, "digest($self)\n--\n\nReturns the request digest."},
    {"grant_id", request_grant_id, METH_NOARGS,
     "grant_id($self)\n--\n\nReturns the stable ID used by the persistent grant store."},
    {"filesystem", request_filesystem, METH_NOARGS,
     "filesystem($self)\n--\n\nReturns filesystem capabilities as `(operation, path)` pairs."},
    {"network", request_network, METH_NOARGS,
     "network($self)\n--\n\nReturns requested network endpoints."},
    {"local_ipc", request_local_ipc, METH_NOARGS,
     "local_ipc($self)\n--\n\nReturns typed local-IPC endpoint declarations."},
    {"close", request_close, METH_NOARGS,
     "close($self)\n--\n\nReleases the request and makes later operations fail closed."},
    {"__enter__", enter_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(request_exit), kArgs,
     "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* endpoint_kind(PyObject* self, void*) noexcept {
  return to_python(local_ipc_endpoint_class.value(self).kind);
}

PyObject* endpoint_value(PyObject* self, void*) noexcept {
  return to_python(local_ipc_endpoint_class.value(self).value);
}

// The null after each getter is the setter slot, which makes the attribute read-only from Python.
PyGetSetDef kEndpointGetters[] = {
    {"kind", endpoint_kind, nullptr, "Stable endpoint kind: `unix_socket` or `windows_named_pipe`.",
     nullptr},
    {"value", endpoint_value, nullptr,
     "Validated native endpoint value without the transport prefix.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* grant_id_from_hex(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"value"};
  PyObject* given[1];
  std::string value;
  if (!bind_arguments(args, kwargs, "from_hex", kNames, 1, given) ||
      !convert_text(given[0], "value", value)) {
    return nullptr;
  }
  auto id = permissions::GrantId::from_hex(value);
  // from_hex reports only that the text was refused, so the store error for an invalid ID is made
  // here.
  if (!id) {
    using Kind = permissions::PermissionStoreError::Kind;
    return raise_pending(
        store_error_to_pyerr(permissions::PermissionStoreError::of(Kind::InvalidGrantId)));
  }
  return grant_id_class.create(*id);
}

PyObject* grant_id_hex(PyObject* self, PyObject*) noexcept {
  // A GrantId is a plain value with no closed state, so it is read without an opening step.
  return to_python(grant_id_class.value(self).to_hex());
}

// Makes str(id) equal to id.hex(). The second argument is unused there, so null will do.
PyObject* grant_id_str(PyObject* self) noexcept { return grant_id_hex(self, nullptr); }

PyMethodDef kGrantIdMethods[] = {
    {"from_hex", as_method(grant_id_from_hex), kArgs | METH_STATIC,
     "from_hex(value)\n--\n\nParses a stable hexadecimal grant ID."},
    {"hex", grant_id_hex, METH_NOARGS,
     "hex($self)\n--\n\nReturns the canonical lowercase hexadecimal ID."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The value is wrapped in Closable so that close() can end its use while Python still holds the
// object. constinit makes the compiler reject an initialiser that would have to run at load time.
constinit Class<Closable<permissions::PermissionRequest>> permission_request_class{{
    .name = "PermissionRequest",
    .doc = "A structured, non-authoritative permission request for one launch plan.",
    .methods = kRequestMethods,
}};

constinit Class<LocalIpcEndpointValue> local_ipc_endpoint_class{{
    .name = "LocalIpcEndpoint",
    .doc = "One typed local-IPC endpoint requested by a preflight plan.",
    .getters = kEndpointGetters,
}};

constinit Class<permissions::GrantId> grant_id_class{{
    .name = "GrantId",
    .doc = "Stable identity of one exact permission request.",
    .methods = kGrantIdMethods,
    .str = grant_id_str,
}};

}  // namespace quillmere::python
