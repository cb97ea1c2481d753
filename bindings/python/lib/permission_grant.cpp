// PermissionGrant and the trusted PermissionApprover that issues it.
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"

namespace quillmere::python {
namespace {

using permissions::PermissionGrant;

// Functions with these flags take the positional tuple and the keyword dictionary as separate
// arguments. That is one parameter more than PyMethodDef's function type has, hence as_method
// around them in the tables.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <class Read>
PyObject* with_grant(PyObject* self, Read read) {
  // Returning nullptr tells the interpreter that an error is set, so open_grant has to have raised
  // it already. The grant is a local that ends with this call: `read` must build its Python result
  // before returning and keep no reference to the grant.
  auto grant = open_grant(self);
  if (!grant) return nullptr;
  return read(*grant);
}

PyObject* grant_request_digest(PyObject* self, PyObject*) noexcept {
  return with_grant(self, [](const PermissionGrant& g) { return to_python(g.request_digest); });
}

PyObject* grant_scope(PyObject* self, PyObject*) noexcept {
  return with_grant(
      self, [](const PermissionGrant& g) { return to_python(permissions::text_of(g.scope)); });
}

PyObject* grant_expires_at(PyObject* self, PyObject*) noexcept {
  return with_grant(self, [](const PermissionGrant& g) -> PyObject* {
    // None means the grant has no expiry. A stored 0 is a present value and comes back as the
    // integer 0.
    if (!g.expires_at) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*g.expires_at);
  });
}

PyObject* grant_close(PyObject* self, PyObject*) noexcept {
  if (!permission_grant_class.value(self).close("PermissionGrant")) return nullptr;
  Py_RETURN_NONE;
}

PyObject* grant_exit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // Arguments are checked before closing, so a wrongly called `__exit__` raises and leaves the
  // grant as it was.
  if (!bind_exit_arguments(args, kwargs)) return nullptr;
  if (!permission_grant_class.value(self).close("PermissionGrant")) return nullptr;
  // False lets an exception from the `with` block carry on to the caller; a true value would
  // swallow it.
  Py_RETURN_FALSE;
}

// CPython reads the part of a docstring before `--` as the signature shown by inspect, and the
// rest as the help text. The all-null entry ends the table.
PyMethodDef kGrantMethods[] = {
    {"request_digest", grant_request_digest, METH_NOARGS,
     "request_digest($self)\n--\n\nReturns the digest of the request this grant authorizes."},
    {"scope", grant_scope, METH_NOARGS,
     "scope($self)\n--\n\nReturns the grant lifetime as `launch`, `session`, or `persistent`."},
    {"expires_at", grant_expires_at, METH_NOARGS,
     "expires_at($self)\n--\n\nReturns the optional Unix expiration timestamp."},
    {"close", grant_close, METH_NOARGS,
     "close($self)\n--\n\nReleases the grant and makes later operations fail closed."},
    {"__enter__", enter_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(grant_exit), kArgs, "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* approver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // The empty name list leaves nothing to bind, so the constructor accepts no arguments.
  if (!bind_arguments(args, kwargs, "PermissionApprover", {}, 0, {})) return nullptr;
  return Class<NoValue>::allocate(type, NoValue{});
}

// Approves the request's complete capability set: a grant from here always
// answers the whole request.
PyObject* approver_approve(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // The order fixes the indexes into `given` below, and an omitted optional argument is left there
  // as nullptr.
  static const char* const kNames[] = {"request", "scope", "expires_at"};
  PyObject* given[3];
  if (!bind_arguments(args, kwargs, "approve", kNames, 1, given)) return nullptr;
  PyObject* request_object = permission_request_class.check(given[0], "request");
  if (request_object == nullptr) return nullptr;
  // Has to agree with the default printed in the signature of `approve` in kApproverMethods, which
  // is only text and does not set the value.
  std::string scope_text = "session";
  std::optional<std::uint64_t> expires_at;
  if ((given[1] != nullptr && !convert_text(given[1], "scope", scope_text)) ||
      !convert_optional_int(given[2], "expires_at", expires_at)) {
    return nullptr;
  }
  // The scope is refused before the open check, also for a closed request.
  auto scope = permissions::parse_approval_persistence(scope_text);
  if (!scope) return raise_pending(permission_error_from_model_error(scope.error()));
  auto request = open_request(request_object);
  if (!request) return nullptr;
  auto grant = PermissionGrant::issue(*request, request->capabilities(), *scope, expires_at);
  if (!grant) return raise_pending(permission_error_from_model_error(grant.error()));
  // The grant is moved into the new Python object, which owns it from then on; Closable is what
  // lets close() and `__exit__` release it before the object itself dies.
  return permission_grant_class.create(Closable<PermissionGrant>(std::move(*grant)));
}

PyMethodDef kApproverMethods[] = {
    {"approve", as_method(approver_approve), kArgs,
     "approve($self, request, scope=\"session\", expires_at=None)\n--\n\n"
     "Approves the complete request through the trusted host capability."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No constructor is named here, unlike for the approver below: approver_approve makes its grants
// through create(). constinit has the object built at compile time, so it does not depend on the
// order in which source files initialise their globals.
constinit Class<Closable<permissions::PermissionGrant>> permission_grant_class{{
    .name = "PermissionGrant",
    .doc = "An opaque trusted-host approval for a permission request.",
    .methods = kGrantMethods,
}};

// Holds NoValue because `approve` works from its arguments alone and ignores the instance, so one
// approver is as good as another.
constinit Class<NoValue> permission_approver_class{{
    .name = "PermissionApprover",
    .doc = "PermissionApprover()\n--\n\nTrusted host capability that can issue an opaque grant.",
    .constructor = approver_new,
    .methods = kApproverMethods,
}};

}  // namespace quillmere::python
